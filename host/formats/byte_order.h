/* byte_order.h - little-endian field reading and writing for gauge_formats' parsers.
 *
 * Private to host/formats. A ByteReader walks a file's bytes and fails (once,
 * with an error naming the file and the field) instead of reading past the
 * end; the Put* helpers append fields to an output buffer.
 */
#ifndef GAUGE_HOST_FORMATS_BYTE_ORDER_H
#define GAUGE_HOST_FORMATS_BYTE_ORDER_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gauge_formats {

class ByteReader {
 public:
  ByteReader(std::span<const uint8_t> bytes, const std::string& name, std::string* error)
      : bytes_(bytes), name_(name), error_(error) {}

  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size() - position_; }
  bool ok() const { return ok_; }

  /* Each returns 0 and fails the reader when fewer bytes are left than the field needs. */
  uint8_t U8(const char* field) { return uint8_t(Take(1, field)); }
  uint16_t U16(const char* field) { return uint16_t(Take(2, field)); }
  uint32_t U32(const char* field) { return uint32_t(Take(4, field)); }
  /* The next count bytes, or an empty span (and a failed reader) when fewer are left. */
  std::span<const uint8_t> Bytes(size_t count, const char* field);
  bool Skip(size_t count, const char* field) { return !Bytes(count, field).empty() || count == 0; }

  /* Reads a 4-byte magic and a 16-bit version; fails with "not a <kind> file (bad magic)" or
   * "<kind> version N is not supported (expected V)". */
  bool Header(const char* magic, uint16_t version, const char* kind);

  /* Fails with "<name>: <what>" unless already failed; always returns false. */
  bool Fail(const std::string& what);

 private:
  uint64_t Take(size_t count, const char* field);

  std::span<const uint8_t> bytes_;
  const std::string& name_;
  std::string* error_;
  size_t position_ = 0;
  bool ok_ = true;
};

inline void PutU8(std::vector<uint8_t>* out, uint8_t value) { out->push_back(value); }
inline void PutU16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(uint8_t(value));
  out->push_back(uint8_t(value >> 8));
}
inline void PutU32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(uint8_t(value >> shift));
}
/* Appends the first four characters of tag (a magic or chunk name). */
inline void PutTag(std::vector<uint8_t>* out, const char* tag) { out->insert(out->end(), tag, tag + 4); }

/* Sets *error to "<name>: <what>" and returns false. */
bool FailWith(std::string* error, const std::string& name, const std::string& what);

}  // namespace gauge_formats

#endif
