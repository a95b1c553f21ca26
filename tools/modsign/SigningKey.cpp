/*
 * Wraps one OpenSSL private key per object and loads the tool's four module keys into a set. A key
 * enters through LoadPem, which hands out an object only after the file has parsed as an RSA key,
 * so Sign and ModulusBytes can rely on key_ being set. The destructor releases the key. Failures
 * come back as text in *error, and LoadSignerKeys puts the key's number in front of that text.
 */
#include "modsign/SigningKey.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "pellan3/TestKeyPaths.h"

namespace pellan3::modsign {
namespace {

// Takes the oldest entry of OpenSSL's error queue, then empties the queue so that leftovers don't
// surface in the message of a later failure.
std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

std::unique_ptr<SigningKey> SigningKey::LoadPem(const std::string& pemPath, std::string* error) {
  if (pemPath.empty()) {
    *error = "no private key file";
    return nullptr;
  }
  std::FILE* file = std::fopen(pemPath.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + pemPath;
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (key == nullptr) {
    *error = OpenSslError("cannot read " + pemPath);
    return nullptr;
  }
  // No SigningKey owns the key yet, so this path has to free it by hand.
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    *error = pemPath + " is not an RSA key";
    return nullptr;
  }
  return std::unique_ptr<SigningKey>(new SigningKey(key));
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::size_t SigningKey::ModulusBytes() const { return static_cast<std::size_t>(EVP_PKEY_get_size(key_)); }

bool SigningKey::Sign(const Bytes& data, Bytes* signature, std::string* error) const {
  // Block type 1 needs 11 bytes around the data: 00 01, at least eight FF, and 00. With a 256-byte
  // modulus, 245 bytes pass and 246 are refused.
  if (data.size() + 11 > ModulusBytes()) {
    *error = "data too long for the key";
    return false;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_, nullptr));
  // Goes into EVP_PKEY_sign as the buffer's capacity and comes back as the number of bytes
  // written.
  std::size_t length = ModulusBytes();
  signature->assign(length, 0);
  // No digest is set: the data is padded and signed as it is.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), signature->data(), &length, data.data(), data.size()) != 1) {
    *error = OpenSslError("RSA signing failed");
    return false;
  }
  // The private operation's result is a number below the modulus, written at full length.
  signature->resize(length);
  return true;
}

bool LoadSignerKeys(const std::array<std::string, 4>& pemPaths, SignerKeys* keys, std::string* error) {
  for (std::size_t i = 0; i < pemPaths.size(); ++i) {
    // Loading stops at the first failure, and keys loaded before it stay in *keys.
    keys->module[i] = SigningKey::LoadPem(pemPaths[i], error);
    if (!keys->module[i]) {
      *error = "module key " + std::to_string(i + 1) + ": " + *error;
      return false;
    }
  }
  return true;
}

bool LoadBuildSignerKeys(SignerKeys* keys, std::string* error) {
  return LoadSignerKeys({keys::kModuleKey1PrivatePem, keys::kModuleKey2PrivatePem,
                         keys::kModuleKey3PrivatePem, keys::kModuleKey4PrivatePem},
                        keys, error);
}

}  // namespace pellan3::modsign
