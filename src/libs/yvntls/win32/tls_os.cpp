// Random bytes from BCryptGenRandom and the key file's access list.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <bcrypt.h>

#include <cerrno>
#include <cstdio>

#include "yvncommon/wide.h"
#include "yvntls/tls.h"
#include "yvntls/tls_os.h"

namespace {

// The groups whose read access exposes a key to other users, with their names for the warning.
struct OPEN_GROUP {
  WELL_KNOWN_SID_TYPE sid;
  const char* name;
};
// The name of the first entry that matches goes into the message, so the order here matters.
constexpr OPEN_GROUP OPEN_GROUPS[] = {
    {WinWorldSid, "Everyone"},
    {WinAuthenticatedUserSid, "Authenticated Users"},
    {WinBuiltinUsersSid, "Users"},
    {WinAnonymousSid, "Anonymous Logon"},
};

// Any one of these bits is enough. The generic bits are tested too because an entry can carry them
// unmapped, without FILE_READ_DATA.
constexpr ACCESS_MASK READ_RIGHTS = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

}  // namespace

int tls_os_random(unsigned char* out, size_t size) {
  while (size > 0) {
    // The count parameter is a ULONG, narrower than a 64-bit size_t, so large requests go in
    // pieces: 0x18000000 bytes become 0x10000000, then 0x08000000.
    const ULONG piece = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      // Earlier pieces may already be written, so on -1 the buffer's contents must not be used.
      return -1;
    }
    out += piece;
    size -= piece;
  }
  return 0;
}

FILE_HANDLE tls_os_open(const std::string& utf8_path) {
  const std::wstring wide_path = utf8_to_wide(utf8_path);
  // An empty result from a non-empty path means the conversion failed; errno is set here because
  // _wfopen, which would set it, is not reached.
  if (wide_path.empty() && !utf8_path.empty()) {
    errno = EINVAL;
    return FILE_HANDLE();
  }
  return FILE_HANDLE(_wfopen(wide_path.c_str(), L"rb"));
}

int tls_key_file_exposed(const std::string& path, std::string* how) {
  std::wstring wide_path = utf8_to_wide(path);
  if (wide_path.empty()) return -1;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The list returned in dacl lies inside descriptor, so it is not freed separately.
  if (ERROR_SUCCESS != GetNamedSecurityInfoW(wide_path.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                             nullptr, &descriptor)) {
    return -1;
  }
  int exposed = 0;
  if (nullptr == dacl) {
    // No access list at all grants everyone every right.
    *how = "it has no access list, so everyone may read it";
    exposed = 1;
  }
  for (DWORD i = 0; 0 == exposed && nullptr != dacl && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
    // An inherit-only entry applies to children, not to this object. The type check also makes the
    // cast below valid, as other entry types can have another layout.
    if (ACCESS_ALLOWED_ACE_TYPE != header->AceType || 0 != (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (0 == (allowed->Mask & READ_RIGHTS)) continue;
    // The SID is stored inline in the entry, starting at SidStart.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    for (const OPEN_GROUP& group : OPEN_GROUPS) {
      if (IsWellKnownSid(sid, group.sid)) {
        *how = std::string("its access list lets ") + group.name + " read it";
        exposed = 1;
        break;
      }
    }
  }
  // dacl, ace and sid all point into this block, so it is released after the loop.
  LocalFree(descriptor);
  return exposed;
}
