// An RSA private key of the packaging side, loaded from a PEM file, that makes PKCS#1 v1.5 block
// type 1 signatures over raw bytes (the RSA private operation). Also the set of the four
// module-signature keys. A key is used from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace pellan3::modsign {

using Bytes = std::vector<std::uint8_t>;

class SigningKey {
 public:
  // The key in `pemPath`; null with `error` set when it cannot be read or is not RSA.
  static std::unique_ptr<SigningKey> LoadPem(const std::string& pemPath, std::string* error);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::size_t ModulusBytes() const;
  // Pads `data` with block type 1 and applies the private key: the signature, as big-endian
  // bytes of the modulus length. False with `error` set when the data is longer than the modulus
  // length less 11 or the operation fails.
  bool Sign(const Bytes& data, Bytes* signature, std::string* error) const;

 private:
  explicit SigningKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

// Module-signature keys 1-4 (index 0-3).
struct SignerKeys {
  std::array<std::unique_ptr<SigningKey>, 4> module;

  const SigningKey& Key(int number) const { return *module.at(static_cast<std::size_t>(number - 1)); }
};

// The keys in these four PEM files; false with `error` set when one cannot be loaded.
bool LoadSignerKeys(const std::array<std::string, 4>& pemPaths, SignerKeys* keys, std::string* error);
// The private keys of the build's key set; false with `error` set when they are not available
// (a key set given to the build without its private halves).
bool LoadBuildSignerKeys(SignerKeys* keys, std::string* error);

}  // namespace pellan3::modsign
