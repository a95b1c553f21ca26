/*
 * Turns hash pairs into fixed-size scrambled records and hands them to BuildPackage for
 * compression, encryption and signing; an empty list still yields a package.
 */
#include "pkgsign/EmpListWriter.h"

#include "core/DataFileKeys.h"

namespace pellan3::pkgsign {

Bytes BuildEmpListContent(const std::vector<EmpListPair>& pairs) {
  // Braces give one byte of value 1; parentheses would give one zero byte.
  Bytes content{1};
  for (const EmpListPair& pair : pairs) {
    BYTE record[kEmpListRecordBytes];
    std::copy(pair.md5.begin(), pair.md5.end(), record);
    std::copy(pair.sha1.begin(), pair.sha1.end(), record + 16);
    ScrambleEmpListRecord(record);
    content.insert(content.end(), record, record + kEmpListRecordBytes);
  }
  return content;
}

bool BuildEmpListPackage(const std::vector<EmpListPair>& pairs, const modsign::SigningKey& key, Bytes* image,
                         std::string* error) {
  PackageOptions options;
  options.innerName = kEmpListInnerName;
  return BuildPackage(BuildEmpListContent(pairs), options, key, image, error);
}

}  // namespace pellan3::pkgsign
