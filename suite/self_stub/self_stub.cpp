// A module with no behaviour that tests install as "pellan3.dll", so that the engine code under
// test finds its sibling files relative to a real module in the suite's folder layout. It is
// replaced by the real engine library once that exists.
extern "C" int Pellan3SelfStubMarker() { return 1; }
