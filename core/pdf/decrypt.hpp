// Reading files protected with the standard security handler, revisions 2 to
// 6 (RC4, AES-128, AES-256). Private to the module.
#pragma once

#include <optional>
#include <string>

#include "core/pdf/pdf.hpp"

namespace vl::pdf::detail {

class Decryptor {
 public:
  Decryptor() = default;
  Decryptor(const Decryptor&) = default;
  Decryptor& operator=(const Decryptor&) = default;
  ~Decryptor();  // wipes the file key

  // Checks the password (as user password, then as owner password; the empty
  // password when none is given) and derives the file key.
  static PdfResult<Decryptor> open(const PdfDict& encrypt, std::string_view first_id,
                                   const std::optional<std::string>& password);

  // Decrypts the strings and stream data of one indirect object in place.
  // Data that does not decrypt is left as it is.
  void decrypt_object(ObjectRef ref, PdfValue& value) const;
  // The reverse, under the same file key and methods (a fresh initialisation
  // vector for each AES string or stream).
  void encrypt_object(ObjectRef ref, PdfValue& value) const;

  ObjectStore::Encryption info() const { return info_; }

 private:
  enum class Method : std::uint8_t { none, rc4, aes128, aes256 };

  bool authenticate_user(const std::string& password);
  bool authenticate_owner(const std::string& password);
  bool authenticate_r6(const std::string& password, bool owner);
  Bytes legacy_key(ByteView padded_password) const;
  bool check_legacy_user(const Bytes& key) const;
  Method method_for(const std::string& filter_name) const;
  void crypt_bytes(ObjectRef ref, Method method, Bytes& data, bool encrypt) const;
  void walk(ObjectRef ref, PdfValue& value, unsigned depth, bool encrypt) const;
  void walk_dict(ObjectRef ref, PdfDict& dict, unsigned depth, bool encrypt) const;

  PdfDict encrypt_;
  std::string id_;
  int v_ = 0, r_ = 0;
  std::size_t key_length_ = 5;
  std::int32_t p_ = 0;
  bool encrypt_metadata_ = true;
  Method strings_ = Method::none, streams_ = Method::none;
  Bytes o_, u_, oe_, ue_;
  Bytes key_;
  ObjectStore::Encryption info_;
};

}  // namespace vl::pdf::detail
