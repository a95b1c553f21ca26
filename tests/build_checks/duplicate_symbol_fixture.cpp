// One fixture source, built into three static libraries (FIXTURE_SIDE A, B, C). Everything named
// with the side is that library's own; the shared definitions below are weak or unique in every
// library and may meet; the planted ones are strong and defined the same in A and B.
#define FIXTURE_JOIN2(a, b) a##b
#define FIXTURE_JOIN(a, b) FIXTURE_JOIN2(a, b)
#define FIXTURE_OWN(name) FIXTURE_JOIN(name, FIXTURE_SIDE)

// Weak (nm W): an inline function and a template instantiation.
inline int SharedInline() { return 2; }
template <typename T>
T SharedTemplate(T value) {
  return value + 1;
}
// Weak (nm V): the vtable and type information of a class whose virtual functions are all inline.
struct SharedInlineVirtual {
  virtual ~SharedInlineVirtual() = default;
  virtual int Get() { return 3; }
};
// Unique global (nm u): the static of an inline function.
inline int& SharedCounter() {
  static int counter = 0;
  return counter;
}

namespace {
// Local (nm t): one per library, never shared.
int LocalHelper() { return 5; }
}  // namespace

int FIXTURE_OWN(UseShared)() {
  SharedInlineVirtual object;
  return SharedInline() + SharedTemplate(4) + object.Get() + ++SharedCounter() + LocalHelper();
}

#ifdef FIXTURE_PLANTS_DUPLICATES
// Strong (nm T and D): the same function and variable in two libraries.
int PlantedTwice() { return 1; }
int plantedValue = 7;
#endif
