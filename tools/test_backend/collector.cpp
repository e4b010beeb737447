/*
 * Implements the collector as three parts: a generic reader and writer for a tag/type binary
 * layout, the Base64, RSA, AES and gzip steps around it, and a threaded loopback TCP server. Serve
 * reads each frame and DecodeFrame peels it: outer package, session-key unwrap, decrypt, gunzip,
 * then the inner request and its events. The result is recorded under mutex_, and BuildReply
 * answers by running the same layers in reverse. mutex_ guards the recorded requests and errors,
 * open sockets, connection threads, mode and result. changed_ is notified when a frame is
 * recorded, when the mode changes and when Stop runs.
 */
#include "test_backend/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace test_backend {
namespace {

// Each poll in ReadFully waits at most ten seconds for data; a peer that stays silent that long
// loses its connection.
constexpr int kIoTimeoutMs = 10000;
constexpr std::size_t kAesBlock = 16;
// Bounds how deep ParseField may recurse, so very deeply nested input fails with an error.
constexpr int kMaxNesting = 64;

// ---- the tag/type layout, read generically ----
// Head: one byte (tag << 4 | type), or 0xF0 | type followed by the tag.
// Types: 0-3 integers of 1/2/4/8 bytes, 4/5 float/double, 6/7 text with a
// 1/4-byte length, 8 map (count, then key/value pairs), 9 list (count, then
// elements), 10 structure up to an 11, 12 the integer zero, 13 bytes (a
// 0x00 head, a count, the bytes).
struct Field {
  int tag = 0;
  int type = 0;
  // Sign-extended integer value, or zero for type 12. Map, list and byte-list counts are not kept
  // here.
  std::int64_t number = 0;
  std::string bytes;          // texts and byte lists; the raw encoding for structures
  std::vector<Field> items;   // map pairs (key, value, ...), list elements, structure fields
};

// Cursor over a borrowed buffer, so the viewed data must outlive the Parser. Only the first
// failure message is kept.
class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }
  const std::string& error() const { return error_; }

  // Reads one field starting at pos_ and advances past it. On failure pos_ stays where reading
  // stopped and error() gives the reason. Example: head 0x26 gives tag 2 and type 6, followed by a
  // one-byte text length.
  bool ParseField(Field& out, int depth = 0) {
    if (depth > kMaxNesting) return Fail("nested too deep");
    std::uint8_t head = 0;
    if (!Byte(head)) return false;
    out.type = head & 0x0F;
    out.tag = head >> 4;
    // Tag nibble 15 is the escape form: the real tag, 0 to 255, is in the next byte.
    if (out.tag == 15) {
      std::uint8_t tag = 0;
      if (!Byte(tag)) return false;
      out.tag = tag;
    }
    switch (out.type) {
      case 0: return Integer(1, out.number);
      case 1: return Integer(2, out.number);
      case 2: return Integer(4, out.number);
      case 3: return Integer(8, out.number);
      // Float and double values are consumed but not decoded, so number stays 0.
      case 4: return Skip(4);
      case 5: return Skip(8);
      case 6:
      case 7: {
        std::int64_t length = 0;
        if (!Unsigned(out.type == 6 ? 1 : 4, length)) return false;
        return Take(static_cast<std::size_t>(length), out.bytes);
      }
      case 8:
      case 9: {
        std::int64_t count = 0;
        if (!Count(count, depth)) return false;
        // A map with count 3 holds six fields, alternating key and value.
        const std::int64_t fields = out.type == 8 ? 2 * count : count;
        for (std::int64_t i = 0; i < fields; ++i) {
          Field item;
          if (!ParseField(item, depth + 1)) return false;
          out.items.push_back(std::move(item));
        }
        return true;
      }
      case 10: {
        const std::size_t start = pos_;
        for (;;) {
          if (AtEnd()) return Fail("structure not closed");
          // The end marker is found by peeking at the type nibble of the next head without
          // consuming it. `bytes` keeps the encoding between the opening head and the closing
          // head, both excluded.
          if ((static_cast<std::uint8_t>(data_[pos_]) & 0x0F) == 11) {
            out.bytes.assign(data_.substr(start, pos_ - start));
            ++pos_;
            return true;
          }
          Field item;
          if (!ParseField(item, depth + 1)) return false;
          out.items.push_back(std::move(item));
        }
      }
      case 12: out.number = 0; return true;
      case 13: {
        std::uint8_t inner = 0;
        if (!Byte(inner)) return false;
        // Only the type nibble of the inner head is checked.
        if ((inner & 0x0F) != 0) return Fail("byte list without its char head");
        std::int64_t count = 0;
        if (!Count(count, depth)) return false;
        return Take(static_cast<std::size_t>(count), out.bytes);
      }
      // Type 11 reaches this point only when it appears outside a structure, so it fails here as
      // well.
      default: return Fail("type 14 or 15");
    }
  }

 private:
  bool Fail(const std::string& why) {
    // Keeps the innermost failure: outer ParseField calls that fail afterwards do not overwrite
    // it.
    if (error_.empty()) error_ = why + " at byte " + std::to_string(pos_);
    return false;
  }
  bool Byte(std::uint8_t& b) {
    if (AtEnd()) return Fail("ran out of bytes");
    b = static_cast<std::uint8_t>(data_[pos_++]);
    return true;
  }
  bool Unsigned(int n, std::int64_t& out) {
    // pos_ never passes the end of the data, so this subtraction cannot wrap.
    if (data_.size() - pos_ < static_cast<std::size_t>(n)) return Fail("ran out of bytes");
    std::uint64_t v = 0;
    // Big-endian: the first byte becomes the most significant.
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_++]);
    out = static_cast<std::int64_t>(v);
    return true;
  }
  bool Integer(int n, std::int64_t& out) {
    if (!Unsigned(n, out)) return false;
    const int bits = 8 * n;
    // Sign-extends widths under 64 bits. For example, with n = 2 the value 0xFFFE becomes 65534 -
    // 65536 = -2. Eight-byte values are already correct after the cast.
    if (bits < 64 && (out >> (bits - 1)) & 1) out -= std::int64_t{1} << bits;
    return true;
  }
  // A count is a whole field of its own, which must have tag 0 and an integer type (0 to 3, or 12,
  // which means zero).
  bool Count(std::int64_t& count, int depth) {
    Field field;
    if (!ParseField(field, depth + 1)) return false;
    if (field.tag != 0 || (field.type > 3 && field.type != 12)) return Fail("count is not an integer at tag 0");
    count = field.number;
    if (count < 0) return Fail("negative count");
    return true;
  }
  bool Skip(std::size_t n) {
    std::string ignored;
    return Take(n, ignored);
  }
  bool Take(std::size_t n, std::string& out) {
    if (data_.size() - pos_ < n) return Fail("ran out of bytes");
    out.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Parses consecutive top-level fields until the buffer ends. Empty data succeeds and yields no
// fields.
bool ParseAll(std::string_view data, std::vector<Field>& fields, std::string* error) {
  Parser p(data);
  while (!p.AtEnd()) {
    Field f;
    if (!p.ParseField(f)) {
      if (error) *error = p.error();
      return false;
    }
    fields.push_back(std::move(f));
  }
  return true;
}

// Returns the first field with `tag`; any later duplicates are ignored.
const Field* FindTag(const std::vector<Field>& fields, int tag) {
  for (const auto& f : fields) {
    if (f.tag == tag) return &f;
  }
  return nullptr;
}

// ---- the tag/type layout, written ----
void PutHead(std::string& out, int type, int tag) {
  if (tag < 15) {
    out.push_back(static_cast<char>(tag << 4 | type));
  } else {
    // Tags of 15 and above use the escape form, with the tag in the byte that follows.
    out.push_back(static_cast<char>(0xF0 | type));
    out.push_back(static_cast<char>(tag));
  }
}

void PutInt(std::string& out, std::int64_t v, int tag) {
  // Zero always uses the bodiless type 12.
  if (v == 0) return PutHead(out, 12, tag);
  int n = 8, type = 3;
  // Picks the smallest width that holds v. For example, 300 needs two bytes, giving type 1 and the
  // bytes 0x01 0x2C.
  if (v >= -128 && v <= 127) {
    n = 1, type = 0;
  } else if (v >= -32768 && v <= 32767) {
    n = 2, type = 1;
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    n = 4, type = 2;
  }
  PutHead(out, type, tag);
  // Writes the low n bytes of the two's-complement value, most significant byte first.
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i)));
}

void PutText(std::string& out, std::string_view text, int tag) {
  // Texts under 256 bytes use type 6 with a one-byte length; longer ones use type 7 with a
  // four-byte big-endian length.
  if (text.size() < 256) {
    PutHead(out, 6, tag);
    out.push_back(static_cast<char>(text.size()));
  } else {
    PutHead(out, 7, tag);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(text.size() >> (8 * i)));
  }
  out.append(text);
}

void PutBytes(std::string& out, std::string_view bytes, int tag) {
  PutHead(out, 13, tag);
  // Writes the inner head (tag 0, type 0) that the reader requires, followed by the count at tag
  // 0.
  out.push_back('\0');
  PutInt(out, static_cast<std::int64_t>(bytes.size()), 0);
  out.append(bytes);
}

// ---- crypto ----
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};

std::optional<std::string> FromBase64(std::string_view text) {
  // EVP_DecodeBlock yields 3 bytes per 4 characters, padding included, so trailing '=' characters
  // are subtracted. An 8-character input ending in one '=' decodes to 6 bytes, trimmed to 5. Empty
  // input and lengths that are not a multiple of 4 are refused.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Loads a PEM private key and decrypts with PKCS#1 v1.5 padding. The first EVP_PKEY_decrypt call
// only reports a buffer size; the second fills the buffer and sets n to the real length.
std::optional<std::string> RsaUnwrap(std::string_view wrapped, const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                              : nullptr);
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  std::size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, wrapped.size()) != 1) return std::nullopt;
  std::string out(n, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, wrapped.size()) != 1) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// AES-128-CBC with the standard PKCS#7 fill, key = IV.
std::optional<std::string> Aes(bool encrypt, const std::string& key, std::string_view in) {
  // The same 16 bytes serve as both key and IV, so a key of any other length is refused.
  if (key.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k, encrypt) != 1) return std::nullopt;
  // The extra block leaves room for the padding added when encrypting.
  std::string out(in.size() + kAesBlock, '\0');
  int n = 0, last = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n, &last) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

std::optional<std::string> Gzip(bool compress, std::string_view in) {
  z_stream z{};
  // windowBits 31 (15 plus 16) selects the gzip wrapper for both compressing and decompressing.
  if ((compress ? deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) : inflateInit2(&z, 31)) != Z_OK) {
    return std::nullopt;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  char chunk[4096];
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = compress ? deflate(&z, Z_FINISH) : inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  } while (rc == Z_OK);
  compress ? deflateEnd(&z) : inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Polls before each recv, so a stalled peer blocks for at most kIoTimeoutMs per wait. A timeout, a
// closed peer (recv returns 0) or an error returns false.
bool ReadFully(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

std::optional<CollectedRequest> Collector::DecodeFrame(std::string_view frame, const std::string& private_key_pem,
                                                       std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<CollectedRequest> {
    if (error) *error = why;
    return std::nullopt;
  };
  // Frame layout: a two-byte big-endian total length that counts itself and the CR LF, then the
  // payload, then CR LF. Example: a 100-byte frame starts 0x00 0x64 and carries 96 payload bytes.
  if (frame.size() < 4) return fail("frame shorter than 4 bytes");
  const std::size_t length = static_cast<std::uint8_t>(frame[0]) << 8 | static_cast<std::uint8_t>(frame[1]);
  if (length != frame.size()) return fail("length field " + std::to_string(length) + " for " +
                                          std::to_string(frame.size()) + " bytes");
  if (frame.substr(frame.size() - 2) != "\r\n") return fail("frame does not end in CR LF");

  std::vector<Field> socket_fields;
  std::string why;
  if (!ParseAll(frame.substr(2, frame.size() - 4), socket_fields, &why)) return fail("socket package: " + why);
  // Socket package: tag 0 holds the attribute map and tag 1 holds the enciphered body as bytes.
  const Field* attributes = FindTag(socket_fields, 0);
  const Field* body = FindTag(socket_fields, 1);
  if (!attributes || attributes->type != 8 || !body || body->type != 13) return fail("socket package fields");

  CollectedRequest request;
  std::string wrapped;
  // Pairs are read two at a time, so a trailing key without a value is skipped. If "vir_key"
  // appears more than once, its last value wins.
  for (std::size_t i = 0; i + 1 < attributes->items.size(); i += 2) {
    const Field& k = attributes->items[i];
    const Field& v = attributes->items[i + 1];
    if (k.tag != 0 || v.tag != 1 || (k.type != 6 && k.type != 7) || (v.type != 6 && v.type != 7)) {
      return fail("attribute pair layout");
    }
    request.attributes.emplace_back(k.bytes, v.bytes);
    if (k.bytes == "vir_key") wrapped = v.bytes;
  }
  // A frame without "vir_key" leaves `wrapped` empty, which FromBase64 rejects.
  const auto wrapped_bytes = FromBase64(wrapped);
  if (!wrapped_bytes) return fail("vir_key is not Base64");
  const auto session_key = RsaUnwrap(*wrapped_bytes, private_key_pem);
  if (!session_key) return fail("vir_key does not unwrap with the private key");
  request.session_key = *session_key;
  if (body->bytes.size() % kAesBlock != 0) return fail("body is not whole blocks");
  const auto compressed = Aes(false, request.session_key, body->bytes);
  if (!compressed) return fail("body does not decrypt (key or fill)");
  const auto plain = Gzip(false, *compressed);
  if (!plain) return fail("decrypted body is not gzip");
  request.plain_request = *plain;

  std::vector<Field> fields;
  if (!ParseAll(*plain, fields, &why)) return fail("request: " + why);
  // Tags 0, 1, 3 and 4 are required in the request; platform at tag 10 is optional.
  const Field* kind = FindTag(fields, 0);
  const Field* app_key = FindTag(fields, 1);
  const Field* version = FindTag(fields, 3);
  const Field* events = FindTag(fields, 4);
  const Field* platform = FindTag(fields, 10);
  if (!kind || !app_key || !version || !events || events->type != 9) return fail("request fields");
  request.kind = static_cast<std::int32_t>(kind->number);
  request.app_key = app_key->bytes;
  request.sdk_version = version->bytes;
  if (platform) request.platform = platform->bytes;
  for (const Field& e : events->items) {
    if (e.type != 10) return fail("event is not a structure");
    // Inside each event structure, tag 3 is the code, tag 5 an optional parameter map and tag 7
    // the time.
    const Field* code = FindTag(e.items, 3);
    const Field* params = FindTag(e.items, 5);
    const Field* time = FindTag(e.items, 7);
    if (!code || !time) return fail("event without code or time");
    CollectedEvent event;
    event.event_code = code->bytes;
    event.event_time = time->number;
    if (params) {
      for (std::size_t i = 0; i + 1 < params->items.size(); i += 2) {
        // Parameter keys and values are taken as raw bytes whatever their field types.
        event.params.emplace_back(params->items[i].bytes, params->items[i + 1].bytes);
      }
    }
    request.events.push_back(std::move(event));
  }
  return request;
}

// Builds from the inside out. The verdict structure is wrapped as bytes in a one-entry map keyed
// "detail" or "other". The envelope fields get a four-byte big-endian length prefix, then are
// gzipped and AES-encrypted under session_key. Last comes the outer package with its frame header
// and CR LF.
std::string Collector::BuildReply(const std::string& session_key, ReplyMode mode, std::int32_t result) {
  std::string verdict;  // common.ResponsePackage as a structure field at tag 0
  PutHead(verdict, 10, 0);
  PutInt(verdict, result, 0);
  PutText(verdict, "", 1);
  PutInt(verdict, 0, 2);
  PutText(verdict, "", 3);
  PutHead(verdict, 11, 0);

  std::string data_map;
  PutHead(data_map, 8, 0);
  PutInt(data_map, 1, 0);
  PutText(data_map, mode == ReplyMode::kNoDetail ? "other" : "detail", 0);
  PutBytes(data_map, verdict, 1);

  std::string fields;
  PutInt(fields, 2, 1);  // version
  PutInt(fields, 0, 4);
  PutText(fields, "", 5);
  PutText(fields, "", 6);
  PutBytes(fields, data_map, 7);
  std::string envelope;
  for (int i = 3; i >= 0; --i) envelope.push_back(static_cast<char>(fields.size() >> (8 * i)));
  envelope += fields;

  std::string body;
  if (mode == ReplyMode::kGarbage) {
    // Encrypts a fixed text that is not gzip, so the client's decryption succeeds but gunzip
    // fails.
    body = Aes(true, session_key, "this is not gzip").value_or("");
  } else {
    // value_or("") turns a failed step, such as a session key that is not 16 bytes, into an empty
    // body instead of an error.
    body = Aes(true, session_key, Gzip(true, envelope).value_or("")).value_or("");
  }
  std::string payload;
  PutInt(payload, 0, 0);
  PutHead(payload, 8, 1);
  PutInt(payload, 0, 0);
  PutBytes(payload, body, 2);
  // The total includes the two length bytes and the CR LF, matching what DecodeFrame checks.
  const std::size_t total = payload.size() + 4;
  std::string frame;
  frame.push_back(static_cast<char>(total >> 8));
  frame.push_back(static_cast<char>(total & 0xFF));
  frame += payload;
  frame += "\r\n";
  return frame;
}

Collector::Collector(std::string private_key_pem) : private_key_pem_(std::move(private_key_pem)) {}

Collector::~Collector() { Stop(); }

bool Collector::Start(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    std::perror("collector: socket");
    return false;
  }
  const int on = 1;
  // SO_REUSEADDR lets a quick restart bind a port still held in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("collector: bind/listen");
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // getsockname read back the bound address, so port_ is the real port even when 0 was requested.
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Collector::Stop() {
  // exchange makes every call after the first return at once, including the one from the
  // destructor.
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // AcceptLoop rechecks stopping_ at least every 200 ms and is joined before the listener is
  // closed.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> connections;
  {
    // Under the lock, the notify wakes Serve threads waiting in kSilent mode, and shutdown ends
    // their blocking reads. The threads are joined only after the lock is released, because each
    // Serve takes mutex_ before it returns.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

void Collector::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 200 ms poll timeout lets the loop notice stopping_ without a new connection arriving.
    if (poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Rechecking under the lock ensures no connection thread is added after Stop has swapped
    // connections_ out.
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    ++connections_accepted_;
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Serves one frame per loop iteration on the same connection until a read fails, a length is
// invalid, a reply is not sent or a mode ends the exchange.
void Collector::Serve(int fd) {
  for (;;) {
    char head[2];
    if (!ReadFully(fd, head, 2)) break;
    const std::size_t length = static_cast<std::uint8_t>(head[0]) << 8 | static_cast<std::uint8_t>(head[1]);
    std::string frame(head, 2);
    // A length under 4 cannot hold the header and the CR LF, so the connection is closed.
    if (length < 4) break;
    frame.resize(length);
    if (!ReadFully(fd, frame.data() + 2, length - 2)) break;

    std::string error;
    auto request = DecodeFrame(frame, private_key_pem_, &error);
    ReplyMode mode;
    std::int32_t result;
    std::string session_key;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Mode and result are read together with the recording, so a concurrent change takes effect
      // from the next frame.
      mode = mode_;
      result = result_;
      if (request) {
        session_key = request->session_key;
        requests_.push_back(std::move(*request));
      } else {
        errors_.push_back(error);
      }
      changed_.notify_all();
    }
    if (mode == ReplyMode::kSilent) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Holds the connection without replying until SetReplyMode leaves kSilent or Stop runs, then
      // closes it.
      changed_.wait(lock, [this] { return stopping_ || mode_ != ReplyMode::kSilent; });
      break;
    }
    // A failed decode leaves session_key empty, so there is no key to encipher a reply with.
    if (session_key.empty() || mode == ReplyMode::kNoReply) break;
    if (!WriteFully(fd, BuildReply(session_key, mode, result))) break;
  }
  // The fd leaves open_fds_ under the lock before it is closed, so Stop never shuts down a closed
  // descriptor.
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

void Collector::SetResult(std::int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = result;
}

void Collector::SetReplyMode(ReplyMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
  changed_.notify_all();
}

std::size_t Collector::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_accepted_;
}

std::vector<CollectedRequest> Collector::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> Collector::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// Returns the predicate's final value: true once requests_.size() reaches count, false on timeout.
// A count of 0 returns true at once.
bool Collector::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

}  // namespace test_backend
