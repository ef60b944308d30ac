// Reading files protected with the standard security handler, revisions 2 to
// 6 (RC4, AES-128, AES-256). Private to the module.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/pdf/byte_source.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::pdf::detail {

class Rc4;

// The data of one encrypted stream that stays in the file, read as the plain
// bytes it holds: any piece from any offset, decrypted as it is read, so that
// no reader holds a large stream decrypted whole beside its decoding (a
// 100 MB AES-256 image was held three times over to draw its page). AES-CBC
// pieces are decrypted from the cipher block before them; RC4 runs on from
// where the last read stopped (a read further back starts again at the first
// byte). Its size is the plain data's: AES loses its IV and, where the last
// block holds valid padding, the padding; data whose padding is wrong keeps
// every block as it decrypts, as data decrypted whole does.
class DecryptedSource final : public ByteSource {
 public:
  enum class Cipher : std::uint8_t { rc4, aes128, aes256 };

  // The encrypted data is `length` bytes of `file` from `offset`; `key` is
  // the object's own key (the file key for AES-256).
  DecryptedSource(std::shared_ptr<const ByteSource> file, std::uint64_t offset, std::uint64_t length, Cipher cipher,
                  Bytes key);
  ~DecryptedSource() override;

  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  bool read_aes(std::uint64_t offset, std::span<std::uint8_t> out) const;
  bool read_rc4(std::uint64_t offset, std::span<std::uint8_t> out) const;

  std::shared_ptr<const ByteSource> file_;
  std::uint64_t offset_ = 0, length_ = 0, size_ = 0;
  Cipher cipher_;
  Bytes key_;
  // The RC4 key stream where the last two reads left it: two readers going
  // through the data at once (a page drawn, a save copying it) each go on
  // from their own place rather than start again from the first byte.
  struct Rc4At {
    std::unique_ptr<Rc4> stream;
    std::uint64_t at = 0;
  };
  mutable std::mutex mutex_;
  mutable Rc4At rc4_[2];  // guarded by mutex_; [0] the latest used
};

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
  // Data that does not decrypt is left as it is. Stream data left in its
  // source stays there, read through a DecryptedSource.
  void decrypt_object(ObjectRef ref, PdfValue& value) const;
  // The reverse, under the same file key and methods (a fresh initialisation
  // vector for each AES string or stream).
  void encrypt_object(ObjectRef ref, PdfValue& value) const;

  ObjectStore::Encryption info() const { return info_; }
  // Whether stream data is decrypted with AES (whole blocks of 16 bytes).
  bool aes_streams() const { return streams_ == Method::aes128 || streams_ == Method::aes256; }

 private:
  enum class Method : std::uint8_t { none, rc4, aes128, aes256 };

  bool authenticate_user(const std::string& password);
  bool authenticate_owner(const std::string& password);
  bool authenticate_r6(const std::string& password, bool owner);
  Bytes legacy_key(ByteView padded_password) const;
  bool check_legacy_user(const Bytes& key) const;
  Method method_for(const std::string& filter_name) const;
  // Whether /CF gives the filter a method by name, where it holds it.
  bool defines_method(const std::string& filter_name) const;
  Bytes object_key(ObjectRef ref, Method method) const;
  void crypt_bytes(ObjectRef ref, Method method, Bytes& data, bool encrypt) const;
  void decrypt_in_source(ObjectRef ref, Method method, PdfStream& stream) const;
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
