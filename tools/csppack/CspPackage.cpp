// The csp.sign packer: libzip writes the archive into a memory source, the package writer signs it.
#include "csppack/CspPackage.h"

#include <zip.h>

#include <set>

#include "config/EngCfg.h"

namespace pellan3::csppack {
namespace {

// Takes the message and releases the error in one step. The text is copied first because libzip's
// string belongs to the error object and ends with zip_error_fini.
std::string ZipErrorText(zip_error_t* error) {
  const std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// Copies what the memory source holds after the archive was written into it.
bool ReadSource(zip_source_t* source, Bytes* out, std::string* error) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The size is usable only when its valid bit is set. The source is opened last, so a failure in
  // this condition leaves nothing to close.
  if (zip_source_stat(source, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 || zip_source_open(source) != 0) {
    *error = "cannot read the written archive";
    return false;
  }
  out->assign(stat.size, 0);
  const zip_int64_t got = out->empty() ? 0 : zip_source_read(source, out->data(), out->size());
  zip_source_close(source);
  // A negative result is a read error, and a smaller count would leave zero bytes at the end of
  // the buffer; both are refused.
  if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size) {
    *error = "short read of the written archive";
    return false;
  }
  return true;
}

}  // namespace

bool BuildArchive(const std::vector<ArchiveMember>& members, Bytes* archive, std::string* error) {
  std::set<std::string> names;
  for (const ArchiveMember& member : members) {
    // insert().second is false when the name is already in the set, so for "a", "b", "a" the third
    // member is refused before any libzip object exists.
    if (member.name.empty() || !names.insert(member.name).second) {
      *error = "member names must be present and distinct";
      return false;
    }
  }
  zip_error_t zipError;
  zip_error_init(&zipError);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &zipError);
  if (source == nullptr) {
    *error = ZipErrorText(&zipError);
    return false;
  }
  zip_t* zip = zip_open_from_source(source, ZIP_TRUNCATE, &zipError);
  if (zip == nullptr) {
    // The archive takes over the source only when opening succeeds, so on this path it must be
    // freed here.
    zip_source_free(source);
    *error = ZipErrorText(&zipError);
    return false;
  }
  zip_error_fini(&zipError);
  // zip_close and zip_discard each drop the archive's reference. This extra one keeps the source
  // alive for ReadSource and is given back by the zip_source_free at the end.
  zip_source_keep(source);  // the bytes are read back after zip_close
  bool ok = true;
  for (const ArchiveMember& member : members) {
    // The last argument 0 means libzip neither frees nor copies the bytes. They are read during
    // zip_close, so the members must stay unchanged until then.
    zip_source_t* content = zip_source_buffer(zip, member.content.data(), member.content.size(), 0);
    const zip_int64_t index = content == nullptr
                                  ? -1
                                  : zip_file_add(zip, member.name.c_str(), content, ZIP_FL_ENC_RAW);
    if (index < 0) {
      // A successful zip_file_add takes ownership of the content; after a failure it is still ours
      // to free.
      if (content != nullptr) zip_source_free(content);
      *error = std::string("cannot add ") + member.name + ": " + zip_strerror(zip);
      ok = false;
      break;
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  if (!ok) {
    zip_discard(zip);
  } else if (zip_close(zip) != 0) {
    *error = std::string("cannot write the archive: ") + zip_strerror(zip);
    // A failed zip_close leaves the archive open, so it has to be discarded, and only after its
    // error text was read.
    zip_discard(zip);
    ok = false;
  }
  ok = ok && ReadSource(source, archive, error);
  zip_source_free(source);
  return ok;
}

bool BuildSignedArchive(const std::vector<ArchiveMember>& members, const modsign::SigningKey& key,
                        Bytes* image, std::string* error) {
  Bytes archive;
  if (!BuildArchive(members, &archive, error)) return false;
  pkgsign::PackageOptions options;
  options.innerName = kEngCfgPackageName;
  return pkgsign::BuildPackage(archive, options, key, image, error);
}

bool BuildEngineConfigPackage(const Bytes& engcfgXml, const Bytes& bytecode, const modsign::SigningKey& key,
                              Bytes* image, std::string* error) {
  return BuildSignedArchive({{kEngCfgXmlMember, engcfgXml}, {kEngCfgBytecodeMember, bytecode}}, key, image,
                            error);
}

}  // namespace pellan3::csppack
