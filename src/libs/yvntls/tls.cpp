// TLS contexts and sessions on Mbed TLS. A context's random generator is the only state that
// changes after its creation; it is under the context's own mutex. Everything else of a context
// is read-only once made, so threads share it without locks; a session belongs to one thread.
#include "yvntls/tls.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvntls/tls_os.h"

namespace {

// Only suites with forward secrecy and an AEAD cipher for certificates. For keys, a client offers
// ECDHE-PSK first (forward secrecy: one connection a minute can afford it), while a server takes
// the PSK suites with AES-GCM first: a listener makes a handshake for every passive request, and
// the key exchange of ECDHE costs about a millisecond of processor time each.
constexpr int CERT_SUITES[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
};
// These arrays carry no terminator: tls_context_create appends them to one vector and adds a
// single zero after the last suite.
constexpr int PSK_CLIENT_SUITES[] = {
    MBEDTLS_TLS_ECDHE_PSK_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_PSK_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_PSK_WITH_AES_128_GCM_SHA256,
};
constexpr int PSK_SERVER_SUITES[] = {
    MBEDTLS_TLS_PSK_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_PSK_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_PSK_WITH_CHACHA20_POLY1305_SHA256,
};
// The library keeps the pointer instead of copying the list, so it must outlive every context. The
// order is the order of preference, and the last entry ends the list.
const mbedtls_ecp_group_id CURVES[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1,
                                       MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_NONE};
// Kept by pointer and ended by its last entry, like the curves.
const int SIG_HASHES[] = {MBEDTLS_MD_SHA512, MBEDTLS_MD_SHA384, MBEDTLS_MD_SHA256, MBEDTLS_MD_NONE};

// The TLS library's text for a code, with the code.
std::string library_error(int rc) {
  std::array<char, 200> text{};
  mbedtls_strerror(rc, text.data(), text.size());
  // Library codes are negative, so the sign is turned and written by hand: a code of -0x7200 reads
  // "[-0x7200]" and not as a two's complement number.
  return yvn_format("[-0x%04X] %s", static_cast<unsigned>(-rc), text.data());
}

// The reasons a certificate was refused, one after the other.
std::string verify_reasons(uint32_t flags) {
  std::array<char, 1024> text{};
  mbedtls_x509_crt_verify_info(text.data(), text.size(), "", flags);
  std::string reasons;
  // The library writes one reason per line. "A\nB\n" becomes "A; B": empty lines are dropped and
  // the separator is added only between reasons.
  for (std::string_view rest(text.data()); !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) {
      if (!reasons.empty()) reasons += "; ";
      reasons += line;
    }
    if (std::string_view::npos == end) break;
    rest.remove_prefix(end + 1);
  }
  return reasons;
}

// Translates the 0 or -1 of tls_os_random into the code that the generator's seeding expects from
// an entropy callback. The first argument is the callback context, which is not needed.
int os_entropy(void*, unsigned char* out, size_t size) {
  return 0 == tls_os_random(out, size) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

// Escapes one attribute value as RFC 4514 does.
void append_dn_value(std::string& out, const unsigned char* value, size_t size) {
  for (size_t i = 0; i < size; i++) {
    const char c = static_cast<char>(value[i]);
    // strchr also finds the terminator of its own string, so a NUL byte would count as special
    // without the second test.
    const bool special = nullptr != std::strchr("\"+,;<>\\", c) && '\0' != c;
    const bool edge = (0 == i && ('#' == c || ' ' == c)) || (i + 1 == size && ' ' == c);
    if ('\0' == c) {
      out += "\\00";
    } else if (special || edge) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
}

void append_attribute(std::string& out, const mbedtls_x509_name* name) {
  const char* short_name = nullptr;
  if (0 == mbedtls_oid_get_attr_short_name(&name->oid, &short_name)) {
    out += short_name;
    out += '=';
    append_dn_value(out, name->val.p, name->val.len);
    return;
  }
  // An attribute without a short name: its number and its value in hexadecimal.
  std::array<char, 128> oid{};
  // A number that does not fit or cannot be written leaves the part before the equals sign empty.
  if (mbedtls_oid_get_numeric_string(oid.data(), oid.size(), &name->oid) < 0) oid[0] = '\0';
  out += oid.data();
  out += "=#";
  out += yvn_format("%02x%02x", name->val.tag & 0xff, static_cast<unsigned>(name->val.len & 0xff));
  for (size_t i = 0; i < name->val.len; i++) out += yvn_format("%02x", name->val.p[i]);
}

// The distinguished name in RFC 4514 form: the last relative name first, "+" inside a
// multi-valued one.
std::string tls_dn_text(const mbedtls_x509_name* name) {
  std::vector<std::string> rdns;
  std::string rdn;
  for (const mbedtls_x509_name* at = name; nullptr != at; at = at->next) {
    // The first node is embedded in the certificate structure, so an empty name still has one
    // node, without an identifier.
    if (nullptr == at->oid.p) continue;
    if (!rdn.empty()) rdn += '+';
    append_attribute(rdn, at);
    // next_merged is set while the following attribute belongs to the same relative name. The name
    // is closed at the first attribute without it, and until then the parts are joined with "+".
    if (0 == at->next_merged) {
      rdns.push_back(std::move(rdn));
      rdn.clear();
    }
  }
  if (!rdn.empty()) rdns.push_back(std::move(rdn));
  std::string text;
  // Certificates store the broadest name first, so the list is walked backwards: C=XX, O=Org,
  // CN=host gives "CN=host,O=Org,C=XX". The configured issuer and subject are compared with
  // exactly this text.
  for (auto at = rdns.rbegin(); at != rdns.rend(); ++at) {
    if (!text.empty()) text += ',';
    text += *at;
  }
  return text;
}

}  // namespace

// Returns 0 for an unknown name. The match is exact: upper case or surrounding blanks make a name
// unknown.
int tls_kind_by_name(std::string_view name) {
  if ("unencrypted" == name) return TLS_KIND_UNENCRYPTED;
  if ("psk" == name) return TLS_KIND_PSK;
  if ("cert" == name) return TLS_KIND_CERT;
  return 0;
}

// Takes a single kind; 0 or several kinds joined in one mask give "unknown".
const char* tls_kind_name(int kind) {
  switch (kind) {
    case TLS_KIND_UNENCRYPTED:
      return "unencrypted";
    case TLS_KIND_PSK:
      return "psk";
    case TLS_KIND_CERT:
      return "cert";
    default:
      return "unknown";
  }
}

// Joins the kinds of a comma-separated list into a bit mask. One bad entry makes the whole list 0,
// and so do an empty list, a trailing comma or a blank after a comma.
int tls_kinds_by_list(std::string_view list) {
  int kinds = 0;
  for (;;) {
    const size_t comma = list.find(',');
    const int kind = tls_kind_by_name(list.substr(0, comma));
    if (0 == kind) return 0;
    kinds |= kind;
    if (std::string_view::npos == comma) return kinds;
    list.remove_prefix(comma + 1);
  }
}

// One byte more than size is allocated and zeroed, so that text can be given a terminating NUL
// without counting it in size().
TLS_SECRET::TLS_SECRET(size_t size)
    : data_(std::make_unique<unsigned char[]>(size + 1)), size_(size) {}
TLS_SECRET::~TLS_SECRET() { wipe(); }
// The source must end with size 0, since its pointer is now null and size() would otherwise
// promise bytes that are gone.
TLS_SECRET::TLS_SECRET(TLS_SECRET&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}
// The old bytes are wiped before the new ones are taken over. Without the self check, a move onto
// itself would wipe the very secret it should keep.
TLS_SECRET& TLS_SECRET::operator=(TLS_SECRET&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}
// The extra byte is wiped too. The call may be repeated: a second one finds no data and does
// nothing but set the size to 0 again.
void TLS_SECRET::wipe() {
  if (data_) mbedtls_platform_zeroize(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}
// Cuts the secret without reallocating and zeroes the tail at once, because wipe() will later
// cover just the shorter size. A larger size is ignored, so this cannot grow a secret.
void TLS_SECRET::shrink(size_t size) {
  if (size >= size_) return;
  mbedtls_platform_zeroize(data_.get() + size, size_ + 1 - size);
  size_ = size;
}

// On success out holds the file's bytes with a NUL behind them that size() does not count. On
// failure out is left as it was and error names the path.
int tls_read_file(const std::string& path, TLS_SECRET* out, std::string* error) {
  FILE_HANDLE file = tls_os_open(path);
  if (!file) {
    *error = yvn_format("cannot read \"%s\": %s", path.c_str(), errno_text(errno));
    return FAIL;
  }
  // Read in pieces into secrets that grow, so that no copy of the bytes is left behind.
  TLS_SECRET text(4096);
  size_t size = 0;
  for (;;) {
    // Doubles a full buffer: 10000 bytes pass through buffers of 4096, 8192 and 16384. A file of
    // exactly 4096 bytes grows once more too, because its end shows only at a read that returns 0.
    if (size == text.size()) {
      TLS_SECRET bigger(text.size() * 2);
      std::memcpy(bigger.data(), text.data(), size);
      text = std::move(bigger);
    }
    const size_t n = std::fread(text.data() + size, 1, text.size() - size, file.get());
    size += n;
    // A short read is not taken as the end. Reading goes on until fread gives nothing, and then
    // ferror tells an error from the end of the file.
    if (n > 0) continue;
    if (std::ferror(file.get())) {
      *error = yvn_format("cannot read \"%s\": %s", path.c_str(), errno_text(errno));
      return FAIL;
    }
    break;
  }
  // The shrink comes first, so that the terminator is written at the final size; the allocation
  // has room for it even when the buffer is exactly full.
  text.shrink(size);
  text.data()[size] = 0;
  *out = std::move(text);
  return SUCCEED;
}

// Blanks and line ends are dropped around the digits but refused between them. The messages start
// with "it holds" because load_psk puts the file name in front. key is replaced only on success.
int tls_decode_psk(std::span<const unsigned char> text, TLS_SECRET* key, std::string* error) {
  auto blank = [](unsigned char c) { return ' ' == c || '\t' == c || '\r' == c || '\n' == c; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && blank(text[begin])) begin++;
  while (end > begin && blank(text[end - 1])) end--;
  const size_t digits = end - begin;
  for (size_t i = begin; i < end; i++) {
    if (0 == std::isxdigit(text[i])) {
      *error = "it holds characters other than hexadecimal digits";
      return FAIL;
    }
  }
  // Two digits make a byte, so an odd count would leave the last one without its partner in the
  // loop below.
  if (0 != digits % 2) {
    *error = "it holds an odd number of hexadecimal digits";
    return FAIL;
  }
  if (digits / 2 < TLS_PSK_MIN_BYTES) {
    *error = yvn_format("it holds fewer than %d bits (%d hexadecimal digits)",
                        static_cast<int>(TLS_PSK_MIN_BYTES * 8),
                        static_cast<int>(TLS_PSK_MIN_BYTES * 2));
    return FAIL;
  }
  if (digits / 2 > TLS_PSK_MAX_BYTES) {
    *error = yvn_format("it holds more than %d bits (%d hexadecimal digits)",
                        static_cast<int>(TLS_PSK_MAX_BYTES * 8),
                        static_cast<int>(TLS_PSK_MAX_BYTES * 2));
    return FAIL;
  }
  auto nibble = [](unsigned char c) {
    // Relies on the digit check above. Setting bit 0x20 turns upper case into lower case, so "B"
    // and "b" both give 11.
    return static_cast<unsigned char>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  TLS_SECRET bytes(digits / 2);
  // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7, which is 167.
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes.data()[i] = static_cast<unsigned char>(nibble(text[begin + 2 * i]) << 4 |
                                                 nibble(text[begin + 2 * i + 1]));
  }
  *key = std::move(bytes);
  return SUCCEED;
}

// Owns everything a configuration refers to. conf keeps pointers to the certificates, the key, the
// suites and the context itself, so the object must neither move nor be copied, and sessions hold
// it by shared pointer.
struct TLS_CONTEXT {
  TLS_ROLE role = TLS_ROLE_CLIENT;
  int kinds = 0;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_x509_crl crl;
  mbedtls_x509_crt own_cert;
  mbedtls_pk_context own_key;
  mbedtls_ctr_drbg_context drbg;
  // Mutable because sessions see the context as const while drawing random bytes still has to lock
  // it.
  mutable std::mutex drbg_mutex;
  // The zero-terminated list that conf points into; it must not change once it has been handed
  // over.
  std::vector<int> suites;
  // The exact names wanted of the peer's certificate; unset means no such check.
  std::optional<std::string> issuer;
  std::optional<std::string> subject;

  // Every structure is initialised before anything can fail, so the destructor can free them all
  // after an early return from tls_context_create.
  TLS_CONTEXT() {
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&ca);
    mbedtls_x509_crl_init(&crl);
    mbedtls_x509_crt_init(&own_cert);
    mbedtls_pk_init(&own_key);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~TLS_CONTEXT() {
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ca);
    mbedtls_x509_crl_free(&crl);
    mbedtls_x509_crt_free(&own_cert);
    mbedtls_pk_free(&own_key);
    mbedtls_ctr_drbg_free(&drbg);
  }
  TLS_CONTEXT(const TLS_CONTEXT&) = delete;
  TLS_CONTEXT& operator=(const TLS_CONTEXT&) = delete;
};

namespace {

// The library's random callback. Sessions of several threads draw from the one generator, whose
// state changes with each draw, hence the lock.
int context_random(void* context, unsigned char* out, size_t size) {
  // The generator is changed through a const view. This is allowed because tls_context_create
  // makes the object itself non-const.
  const TLS_CONTEXT* c = static_cast<const TLS_CONTEXT*>(context);
  std::lock_guard lock(c->drbg_mutex);
  return mbedtls_ctr_drbg_random(const_cast<mbedtls_ctr_drbg_context*>(&c->drbg), out, size);
}

// The value of a setting a kind needs, or FAIL with the message.
int needed(const std::optional<std::string>& value, const char* name, int kind,
           std::string* error) {
  // An empty value counts as missing, the same as one that was not given.
  if (value && !value->empty()) return SUCCEED;
  *error = yvn_format("%s is needed for TLS with \"%s\"", name, tls_kind_name(kind));
  return FAIL;
}

// Checks the settings before it reads the file. Both the file's text and the decoded key live in
// TLS_SECRET, so each return wipes them.
int load_psk(TLS_CONTEXT& c, const TLS_SETTINGS& s, std::string* error) {
  if (FAIL == needed(s.psk_identity, "TLSPSKIdentity", TLS_KIND_PSK, error) ||
      FAIL == needed(s.psk_file, "TLSPSKFile", TLS_KIND_PSK, error)) {
    return FAIL;
  }
  if (s.psk_identity->size() > TLS_PSK_IDENTITY_MAX) {
    *error = yvn_format("TLSPSKIdentity is longer than %d bytes",
                        static_cast<int>(TLS_PSK_IDENTITY_MAX));
    return FAIL;
  }
  TLS_SECRET text;
  if (FAIL == tls_read_file(*s.psk_file, &text, error)) return FAIL;
  TLS_SECRET key;
  std::string reason;
  // The decoder gives just the reason; the path is added here. The key itself does not enter the
  // message.
  if (FAIL == tls_decode_psk({text.data(), text.size()}, &key, &reason)) {
    *error =
        yvn_format("invalid pre-shared key in \"%s\": %s", s.psk_file->c_str(), reason.c_str());
    return FAIL;
  }
  // The library keeps its own copy, which it wipes when the context goes.
  const int rc = mbedtls_ssl_conf_psk(
      &c.conf, key.data(), key.size(),
      reinterpret_cast<const unsigned char*>(s.psk_identity->data()), s.psk_identity->size());
  if (0 != rc) {
    *error = yvn_format("cannot use the pre-shared key of \"%s\": %s", s.psk_file->c_str(),
                        library_error(rc).c_str());
    return FAIL;
  }
  return SUCCEED;
}

// Loads the CA bundle, the own certificate and the private key in that order, then the optional
// revocation list. The key pair is checked last, once both halves are parsed.
int load_certificates(TLS_CONTEXT& c, const TLS_SETTINGS& s, std::string* error) {
  if (FAIL == needed(s.ca_file, "TLSCAFile", TLS_KIND_CERT, error) ||
      FAIL == needed(s.cert_file, "TLSCertFile", TLS_KIND_CERT, error) ||
      FAIL == needed(s.key_file, "TLSKeyFile", TLS_KIND_CERT, error)) {
    return FAIL;
  }
  TLS_SECRET text;
  // One buffer serves the files in turn. It is NUL-terminated by tls_read_file, which both strstr
  // and the library's PEM parser depend on.
  auto parse = [&](const std::string& path, const char* what, auto parse_text) {
    if (FAIL == tls_read_file(path, &text, error)) return FAIL;
    // PEM text is parsed with its terminating NUL, DER without.
    const size_t size =
        text.size() +
        (nullptr != std::strstr(reinterpret_cast<const char*>(text.data()), "-----BEGIN ") ? 1 : 0);
    const int rc = parse_text(text.data(), size);
    // Wipes the file's bytes straight after parsing, before the result is looked at, so the
    // private key's text is gone on failure as well.
    text = TLS_SECRET();
    if (0 != rc) {
      *error = yvn_format("cannot load %s from \"%s\": %s", what, path.c_str(),
                          library_error(rc).c_str());
      return FAIL;
    }
    return SUCCEED;
  };
  if (FAIL == parse(*s.ca_file, "CA certificates",
                    [&](const unsigned char* p, size_t n) {
                      // A bundle may hold certificates the library cannot use; one is enough.
                      const int rc = mbedtls_x509_crt_parse(&c.ca, p, n);
                      // Zero means that all were read and a negative code that parsing failed. A
                      // positive result counts the certificates that were skipped, and is accepted
                      // if the chain still holds at least one.
                      if (rc <= 0) return rc;
                      return nullptr != c.ca.raw.p ? 0 : MBEDTLS_ERR_X509_INVALID_FORMAT;
                    }) ||
      FAIL == parse(*s.cert_file, "the certificate",
                    [&](const unsigned char* p, size_t n) {
                      return mbedtls_x509_crt_parse(&c.own_cert, p, n);
                    }) ||
      FAIL == parse(*s.key_file, "the private key", [&](const unsigned char* p, size_t n) {
        return mbedtls_pk_parse_key(&c.own_key, p, n, nullptr, 0);
      })) {
    return FAIL;
  }
  // The revocation list is optional, but once it is named, failing to load it fails the context.
  if (s.crl_file && !s.crl_file->empty() &&
      FAIL == parse(*s.crl_file, "the certificate revocation list",
                    [&](const unsigned char* p, size_t n) {
                      return mbedtls_x509_crl_parse(&c.crl, p, n);
                    })) {
    return FAIL;
  }
  // Catches a key that belongs to another certificate at setup instead of in the first handshake.
  int rc = mbedtls_pk_check_pair(&c.own_cert.pk, &c.own_key);
  if (0 != rc) {
    *error = yvn_format("the private key of \"%s\" is not the key of the certificate of \"%s\"",
                        s.key_file->c_str(), s.cert_file->c_str());
    return FAIL;
  }
  rc = mbedtls_ssl_conf_own_cert(&c.conf, &c.own_cert, &c.own_key);
  if (0 != rc) {
    *error = yvn_format("cannot use the certificate of \"%s\": %s", s.cert_file->c_str(),
                        library_error(rc).c_str());
    return FAIL;
  }
  // A null list means that revocation is not checked. An untouched crl has no raw data, which is
  // how a list that was not loaded is told apart.
  mbedtls_ssl_conf_ca_chain(&c.conf, &c.ca, nullptr != c.crl.raw.p ? &c.crl : nullptr);
  // A certificate is always verified, in both directions.
  mbedtls_ssl_conf_authmode(&c.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  // An empty setting counts as not given; storing it would make check_peer refuse each certificate
  // whose name is not empty.
  if (s.server_cert_issuer && !s.server_cert_issuer->empty()) c.issuer = s.server_cert_issuer;
  if (s.server_cert_subject && !s.server_cert_subject->empty()) {
    c.subject = s.server_cert_subject;
  }
  return SUCCEED;
}

}  // namespace

// Returns nullptr with error set on failure, and the partly built context is freed. The steps
// depend on order: seed the generator, take the library's defaults, override them, then load keys
// and install the suites.
std::shared_ptr<const TLS_CONTEXT> tls_context_create(TLS_ROLE role, int kinds,
                                                      const TLS_SETTINGS& settings,
                                                      std::string* error) {
  auto c = std::make_shared<TLS_CONTEXT>();
  c->role = role;
  // Unencrypted needs no context, so its bit is dropped; a mask with nothing else is then refused.
  c->kinds = kinds & (TLS_KIND_PSK | TLS_KIND_CERT);
  // A server may accept both kinds through one context, while a client has to settle on one.
  if (0 == c->kinds || (TLS_ROLE_CLIENT == role && (TLS_KIND_PSK | TLS_KIND_CERT) == c->kinds)) {
    *error = "no TLS kind to set up";
    return nullptr;
  }
  static const char PERSONALIZATION[] = "yelvan_vadido tls";
  // The personalization text is mixed into the seed and is not a secret. Its terminating NUL is
  // left out of the length.
  int rc = mbedtls_ctr_drbg_seed(&c->drbg, os_entropy, nullptr,
                                 reinterpret_cast<const unsigned char*>(PERSONALIZATION),
                                 sizeof(PERSONALIZATION) - 1);
  if (0 != rc) {
    *error = yvn_format("cannot seed the random generator: %s", library_error(rc).c_str());
    return nullptr;
  }
  // Must come before the other conf calls, because the defaults would overwrite the curves,
  // hashes, versions and suites set below.
  rc = mbedtls_ssl_config_defaults(
      &c->conf, TLS_ROLE_CLIENT == role ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
      MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  if (0 != rc) {
    *error = yvn_format("cannot set up TLS: %s", library_error(rc).c_str());
    return nullptr;
  }
  // The callback receives the raw address of the context, which holds because the object stays in
  // its shared allocation.
  mbedtls_ssl_conf_rng(&c->conf, context_random, c.get());
  // Version 3.3 in the protocol's own numbering is TLS 1.2.
  mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_renegotiation(&c->conf, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
  mbedtls_ssl_conf_legacy_renegotiation(&c->conf, MBEDTLS_SSL_LEGACY_NO_RENEGOTIATION);
  mbedtls_ssl_conf_curves(&c->conf, CURVES);
  mbedtls_ssl_conf_sig_hashes(&c->conf, SIG_HASHES);
  // The key suites first: a server of both kinds picks by its own order, and a client offers
  // them only when it has a key, while it may offer certificate suites without a certificate.
  if (0 != (c->kinds & TLS_KIND_PSK)) {
    if (TLS_ROLE_SERVER == role) {
      c->suites.insert(c->suites.end(), std::begin(PSK_SERVER_SUITES), std::end(PSK_SERVER_SUITES));
    } else {
      c->suites.insert(c->suites.end(), std::begin(PSK_CLIENT_SUITES), std::end(PSK_CLIENT_SUITES));
    }
    if (FAIL == load_psk(*c, settings, error)) return nullptr;
  }
  if (0 != (c->kinds & TLS_KIND_CERT)) {
    c->suites.insert(c->suites.end(), std::begin(CERT_SUITES), std::end(CERT_SUITES));
    if (FAIL == load_certificates(*c, settings, error)) return nullptr;
  }
  // The zero ends the list for the library. It is added after the last insert because a growing
  // vector may move, and the library is given a bare pointer.
  c->suites.push_back(0);
  mbedtls_ssl_conf_ciphersuites(&c->conf, c->suites.data());
  return c;
}

// Kept behind a pointer so that the address passed to the library's callbacks stays the same for
// the session's whole life.
struct TLS_SESSION::IMPL {
  mbedtls_ssl_context ssl;
  TLS_TRANSPORT& transport;
  // The socket error of the transport's last failure.
  int io_error = 0;
  // Why the checks of the context refused the peer's certificate.
  std::string check_error;
  const TLS_CONTEXT* context = nullptr;

  // Initialises ssl at once, so the destructor may free it even when the setup fails.
  explicit IMPL(TLS_TRANSPORT& t) : transport(t) { mbedtls_ssl_init(&ssl); }
  ~IMPL() { mbedtls_ssl_free(&ssl); }
};

namespace {

// Send callback of the library. A socket that is not ready becomes WANT_WRITE, which comes back
// out of the library call as a request to wait; the error code of a real failure stays in io_error
// for failed().
int transport_send(void* p, const unsigned char* data, size_t size) {
  auto* impl = static_cast<TLS_SESSION::IMPL*>(p);
  const long n = impl->transport.send(data, size, &impl->io_error);
  if (TLS_IO_AGAIN == n) return MBEDTLS_ERR_SSL_WANT_WRITE;
  if (n < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
  return static_cast<int>(n);
}

// The receiving counterpart. A 0 from the transport is passed on unchanged, and the library takes
// it as the end of the connection.
int transport_recv(void* p, unsigned char* data, size_t size) {
  auto* impl = static_cast<TLS_SESSION::IMPL*>(p);
  const long n = impl->transport.recv(data, size, &impl->io_error);
  if (TLS_IO_AGAIN == n) return MBEDTLS_ERR_SSL_WANT_READ;
  if (n < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
  return static_cast<int>(n);
}

// The context's checks of the peer's own certificate beyond its chain.
int check_peer(void* p, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  auto* impl = static_cast<TLS_SESSION::IMPL*>(p);
  // The library calls this for each certificate of the chain; depth 0 is the peer's own, the only
  // one whose names are compared.
  if (0 != depth) return 0;
  const TLS_CONTEXT& c = *impl->context;
  if (c.issuer) {
    const std::string issuer = tls_dn_text(&crt->issuer);
    if (issuer != *c.issuer) {
      *flags |= MBEDTLS_X509_BADCERT_OTHER;
      impl->check_error =
          yvn_format("certificate issuer \"%s\" is not \"%s\"", issuer.c_str(), c.issuer->c_str());
    }
  }
  if (c.subject) {
    const std::string subject = tls_dn_text(&crt->subject);
    // When both names differ, this message replaces the one about the issuer.
    if (subject != *c.subject) {
      *flags |= MBEDTLS_X509_BADCERT_OTHER;
      impl->check_error = yvn_format("certificate subject \"%s\" is not \"%s\"", subject.c_str(),
                                     c.subject->c_str());
    }
  }
  // The refusal travels in flags. A nonzero return would stop the handshake with that code and
  // lose the collected reasons.
  return 0;
}

}  // namespace

TLS_SOCKET_TRANSPORT::TLS_SOCKET_TRANSPORT(YVN_SOCKET socket) : socket_(socket) {
  // Must not block: the waiting is done outside the library, with a deadline, and a blocking read
  // inside it would ignore that deadline.
  net_set_blocking(socket_, false);
  // A handshake flight is several small records written one by one: held back for the peer's
  // acknowledgement of the first, each flight would wait out the peer's delayed acknowledgement.
  net_set_no_delay(socket_);
}

// Separates a full socket buffer, which is worth waiting for, from a real failure. error is set in
// both cases.
long TLS_SOCKET_TRANSPORT::send(const unsigned char* data, size_t size, int* error) {
  const long n = net_send(socket_, reinterpret_cast<const char*>(data), size);
  if (n >= 0) return n;
  *error = net_last_error();
  return net_error_is(*error, NET_ERR_WOULD_BLOCK) ? TLS_IO_AGAIN : -1;
}

// Hands out the bytes that were read before the session existed, then passes on to the inner
// transport. One call never mixes the two: with 10 bytes kept and 4 asked for, the calls give 4, 4
// and 2.
long TLS_REPLAY_TRANSPORT::recv(unsigned char* data, size_t size, int* error) {
  if (replayed_ == already_read_.size()) return inner_.recv(data, size, error);
  const size_t n = std::min(size, already_read_.size() - replayed_);
  std::memcpy(data, already_read_.data() + replayed_, n);
  replayed_ += n;
  if (replayed_ == already_read_.size()) {
    // The swap releases the memory, which clear() need not do. The position must return to 0 with
    // it, or it would no longer equal the size and the next call would not reach the inner
    // transport.
    std::string().swap(already_read_);
    replayed_ = 0;
  }
  return static_cast<long>(n);
}

// Returns 0 when the peer has closed, so an empty read is not mistaken for one that should be
// tried again.
long TLS_SOCKET_TRANSPORT::recv(unsigned char* data, size_t size, int* error) {
  const long n = net_recv(socket_, reinterpret_cast<char*>(data), size);
  if (n >= 0) return n;
  *error = net_last_error();
  return net_error_is(*error, NET_ERR_WOULD_BLOCK) ? TLS_IO_AGAIN : -1;
}

// Collects exactly the first record, header and then body. The bytes are kept between calls, so
// after TLS_WANT_READ the caller waits and calls again to go on from the same place.
TLS_STATUS TLS_HELLO_READER::read(TLS_TRANSPORT& transport, std::string* error) {
  for (;;) {
    size_t need = TLS_RECORD_HEADER_SIZE;
    if (bytes_.size() >= TLS_RECORD_HEADER_SIZE) {
      // The record's length is in bytes 3 and 4, high byte first: 0x01 and 0x2C give 1 << 8 | 44,
      // which is 300.
      const size_t body =
          static_cast<unsigned char>(bytes_[3]) << 8 | static_cast<unsigned char>(bytes_[4]);
      // A length beyond the limit also ends the reading, with just the header collected and no
      // error set, instead of waiting for such a body.
      if (body > TLS_RECORD_BODY_MAX) return TLS_DONE;
      need += body;
      if (bytes_.size() >= need) return TLS_DONE;
    }
    const size_t have = bytes_.size();
    // Makes room for just the missing part, so nothing after the first record is taken from the
    // transport.
    bytes_.resize(need);
    int err = 0;
    const long n =
        transport.recv(reinterpret_cast<unsigned char*>(bytes_.data()) + have, need - have, &err);
    // Cut back to what really came before any return; otherwise the zero filling would count as
    // received bytes at the next call.
    bytes_.resize(have + static_cast<size_t>(std::max(n, 0L)));
    if (TLS_IO_AGAIN == n) return TLS_WANT_READ;
    if (0 == n) {
      *error = "TLS handshake failed: connection closed by the peer";
      return TLS_FAILED;
    }
    if (n < 0) {
      *error = yvn_format("TLS handshake failed: %s", net_error_text(err));
      return TLS_FAILED;
    }
  }
}

// A constructor cannot return a failure, so a failed setup leaves impl_ empty and the reason in
// error_. The methods that use the library check impl_ first.
TLS_SESSION::TLS_SESSION(std::shared_ptr<const TLS_CONTEXT> context, TLS_TRANSPORT& transport)
    : context_(std::move(context)), impl_(std::make_unique<IMPL>(transport)) {
  impl_->context = context_.get();
  const int rc = mbedtls_ssl_setup(&impl_->ssl, &context_->conf);
  if (0 != rc) {
    error_ = yvn_format("cannot set up a TLS session: %s", library_error(rc).c_str());
    impl_.reset();
    return;
  }
  // The library keeps the address of impl_ for its callbacks. The transport is held by reference
  // and must outlive the session.
  mbedtls_ssl_set_bio(&impl_->ssl, impl_.get(), transport_send, transport_recv, nullptr);
  // Without an expected name the library's own check of the chain is enough, and the callback is
  // not installed.
  if (context_->issuer || context_->subject) {
    mbedtls_ssl_set_verify(&impl_->ssl, check_peer, impl_.get());
  }
}

// Defined here because IMPL is complete only in this file, and the unique pointer needs the full
// type to delete it.
TLS_SESSION::~TLS_SESSION() = default;

// Turns a library code into error_ and returns TLS_FAILED, so callers can return its result
// directly. Network failures use the saved socket error, since the library's code says only that
// sending or receiving failed.
TLS_STATUS TLS_SESSION::failed(int rc, const char* what) {
  if (MBEDTLS_ERR_NET_SEND_FAILED == rc || MBEDTLS_ERR_NET_RECV_FAILED == rc) {
    error_ = yvn_format("%s failed: %s", what, net_error_text(impl_->io_error));
  } else if (MBEDTLS_ERR_X509_CERT_VERIFY_FAILED == rc) {
    const uint32_t flags = mbedtls_ssl_get_verify_result(&impl_->ssl);
    // The flag set by check_peer is masked out, because the library's general words for it would
    // stand beside the exact message added below.
    std::string reasons = verify_reasons(flags & ~MBEDTLS_X509_BADCERT_OTHER);
    if (!impl_->check_error.empty()) {
      if (!reasons.empty()) reasons += "; ";
      reasons += impl_->check_error;
    }
    error_ = yvn_format("%s failed: certificate verification failed: %s", what, reasons.c_str());
  } else if (MBEDTLS_ERR_SSL_CONN_EOF == rc) {
    error_ = yvn_format("%s failed: connection closed by the peer", what);
  } else {
    error_ = yvn_format("%s failed: %s", what, library_error(rc).c_str());
  }
  return TLS_FAILED;
}

// Goes as far as the transport allows without waiting. After TLS_WANT_READ or TLS_WANT_WRITE it is
// called again once the socket is ready; after the end it keeps answering TLS_DONE without
// entering the library.
TLS_STATUS TLS_SESSION::handshake_step() {
  if (!impl_) return TLS_FAILED;
  if (handshake_over_) return TLS_DONE;
  const int rc = mbedtls_ssl_handshake(&impl_->ssl);
  if (MBEDTLS_ERR_SSL_WANT_READ == rc) return TLS_WANT_READ;
  if (MBEDTLS_ERR_SSL_WANT_WRITE == rc) return TLS_WANT_WRITE;
  if (0 != rc) return failed(rc, "TLS handshake");
  handshake_over_ = true;
  return TLS_DONE;
}

// Waits in the direction the library asked for, which need not be that of the caller: a read may
// have to wait for writing.
int TLS_SESSION::wait_for(TLS_STATUS status, YVN_SOCKET socket, const TCP_DEADLINE& deadline,
                          TCP_WAITER& waiter, const char* what) {
  const YVN_SOCKET one[1] = {socket};
  size_t ready = 0;
  int err = 0;
  if (waiter.wait(one, TLS_WANT_WRITE == status, deadline, &ready, &err) < 0) {
    error_ = yvn_format("%s failed: %s", what, net_error_text(err));
    return FAIL;
  }
  return SUCCEED;
}

// The blocking form of handshake_step. The same deadline is passed to each wait, so it bounds the
// whole handshake and not the single step.
int TLS_SESSION::handshake(YVN_SOCKET socket, const TCP_DEADLINE& deadline, TCP_WAITER& waiter) {
  for (;;) {
    const TLS_STATUS status = handshake_step();
    if (TLS_DONE == status) return SUCCEED;
    if (TLS_FAILED == status) return FAIL;
    if (FAIL == wait_for(status, socket, deadline, waiter, "TLS handshake")) return FAIL;
  }
}

// Returns TLS_DONE with at least one byte. With any other status count is 0, so a caller may use
// it without looking at the status first.
TLS_STATUS TLS_SESSION::read(char* buf, size_t size, size_t* count) {
  *count = 0;
  if (!impl_) return TLS_FAILED;
  const int rc = mbedtls_ssl_read(&impl_->ssl, reinterpret_cast<unsigned char*>(buf), size);
  if (rc > 0) {
    *count = static_cast<size_t>(rc);
    return TLS_DONE;
  }
  if (MBEDTLS_ERR_SSL_WANT_READ == rc) return TLS_WANT_READ;
  if (MBEDTLS_ERR_SSL_WANT_WRITE == rc) return TLS_WANT_WRITE;
  // The peer's close_notify, or its end of the connection without one.
  if (0 == rc || MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY == rc || MBEDTLS_ERR_SSL_CONN_EOF == rc) {
    return TLS_CLOSED;
  }
  return failed(rc, "TLS read");
}

// Bytes already decrypted and held by the library. The socket does not show them as readable, so
// waiting on it while this is above 0 could stall.
size_t TLS_SESSION::pending() const { return impl_ ? mbedtls_ssl_get_bytes_avail(&impl_->ssl) : 0; }

// Sends all of data or fails; after a failure part of it may already have gone out. The deadline
// covers the whole of it.
int TLS_SESSION::write_all(YVN_SOCKET socket, std::string_view data, const TCP_DEADLINE& deadline,
                           TCP_WAITER& waiter) {
  if (!impl_) return FAIL;
  while (!data.empty()) {
    // One call takes at most one record. With records of up to 16384 bytes, 40000 bytes go as
    // 16384, 16384 and 7232.
    const int rc = mbedtls_ssl_write(
        &impl_->ssl, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (rc > 0) {
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    // After a WANT code the loop repeats the call with data unchanged, as the library requires,
    // because the record it has begun is still waiting to be sent.
    TLS_STATUS status = TLS_FAILED;
    if (MBEDTLS_ERR_SSL_WANT_READ == rc) status = TLS_WANT_READ;
    if (MBEDTLS_ERR_SSL_WANT_WRITE == rc) status = TLS_WANT_WRITE;
    if (TLS_FAILED == status) {
      // Called for the text it leaves in error_; its status is not needed here.
      failed(rc, "TLS write");
      return FAIL;
    }
    if (FAIL == wait_for(status, socket, deadline, waiter, "TLS write")) return FAIL;
  }
  return SUCCEED;
}

// Tried once and the result dropped: the session is ending, and a peer that no longer reads must
// not hold it up. Before the handshake is over nothing is sent.
void TLS_SESSION::close_notify() {
  if (impl_ && handshake_over_) mbedtls_ssl_close_notify(&impl_->ssl);
}

// Tells which kind was agreed on, which matters for a server that accepts both. It is 0 until the
// handshake is over.
int TLS_SESSION::kind() const {
  if (!impl_ || !handshake_over_) return 0;
  // The session gives the suite by name, so its key exchange is found by looking that name up.
  const mbedtls_ssl_ciphersuite_t* suite =
      mbedtls_ssl_ciphersuite_from_string(mbedtls_ssl_get_ciphersuite(&impl_->ssl));
  if (nullptr == suite) return 0;
  switch (suite->key_exchange) {
    case MBEDTLS_KEY_EXCHANGE_PSK:
    case MBEDTLS_KEY_EXCHANGE_ECDHE_PSK:
      return TLS_KIND_PSK;
    // Apart from the two PSK exchanges, a context offers only the suites of CERT_SUITES.
    default:
      return TLS_KIND_CERT;
  }
}

TLS_STREAM::TLS_STREAM(TLS_SESSION& session, const TCP_SOCKET& sock,
                       std::optional<TCP_RECV_LIMITS> limits)
    : session_(session), sock_(sock), limits_(std::move(limits)) {
  // Set at construction, so the time for the whole message runs from here and does not start again
  // with each read.
  if (limits_) message_deadline_ = TCP_DEADLINE::after_seconds(limits_->message_timeout);
}

const char* TLS_STREAM::peer_ip() { return yvn_tcp_peer_ip(sock_); }

// Gives the byte count, 0 at the close, or -1 with error set. Without limits it returns
// TCP_STREAM_AGAIN instead of waiting.
long TLS_STREAM::read(char* buf, size_t size, int* error) {
  for (;;) {
    size_t count = 0;
    const TLS_STATUS status = session_.read(buf, size, &count);
    if (TLS_DONE == status) {
      // As from a socket, a read gives all that has come, up to the size asked: a request sent
      // in several records is not cut short at the end of the first. What ends the taking
      // (nothing more yet, the close, a failure) shows at the next read.
      size_t more = 0;
      while (count < size && TLS_DONE == session_.read(buf + count, size - count, &more)) {
        count += more;
      }
      return static_cast<long>(count);
    }
    if (TLS_CLOSED == status) return 0;
    // The stream's caller gets a connection reset as the code; the exact reason stays in the
    // session's error_.
    if (TLS_FAILED == status) {
      *error = net_error_code(NET_ERR_CONN_RESET);
      return -1;
    }
    if (!limits_) return TCP_STREAM_AGAIN;
    // The earlier limit wins. With 10 seconds for the message and 3 for a read, a wait that begins
    // at second 8 ends at 10, not at 11.
    const TCP_DEADLINE deadline =
        message_deadline_.earlier(TCP_DEADLINE::after_seconds(limits_->read_timeout));
    const YVN_SOCKET one[1] = {sock_.socket.get()};
    size_t ready = 0;
    // Success only means that the socket is ready. The loop then reads again, since what came may
    // be part of a record that yields no data yet.
    if (limits_->waiter.wait(one, TLS_WANT_WRITE == status, deadline, &ready, error) < 0) {
      return -1;
    }
  }
}
