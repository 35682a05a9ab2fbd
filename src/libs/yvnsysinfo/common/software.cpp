// system.uname's product table and the architecture names.
#include "yvnsysinfo/common/software.h"

#include <cstring>

#include "yvncommon/str.h"

namespace {

// The VER_SUITE values are single bits of suite_mask and several may be set at once, so they are
// tested with & and the order of the tests decides the name.
constexpr unsigned VER_SUITE_ENTERPRISE = 0x2;
constexpr unsigned VER_SUITE_DATACENTER = 0x80;
constexpr unsigned VER_SUITE_PERSONAL = 0x200;
constexpr unsigned VER_SUITE_BLADE = 0x400;
constexpr unsigned VER_SUITE_COMPUTE_SERVER = 0x4000;
constexpr unsigned VER_SUITE_WH_SERVER = 0x8000;
constexpr unsigned VER_NT_WORKSTATION = 1;
constexpr unsigned ARCH_AMD64 = 9;
// The first build of Windows 11, and of the server releases after 2016.
constexpr unsigned BUILD_WINDOWS_11 = 22000;
// Each server build is the lowest one for its name. They are compared with >=, so a build between
// two of them takes the older name.
constexpr unsigned BUILD_SERVER_2019 = 17763;
constexpr unsigned BUILD_SERVER_2022 = 20348;
constexpr unsigned BUILD_SERVER_2025 = 26100;

// Each text starts with a space so that it can be appended directly. An unknown number gives "",
// which leaves the product name without an edition.
const char* edition_name(unsigned product) {
  switch (product) {
    case 1:
      return " Ultimate Edition";
    case 2:
      return " Home Basic Edition";
    case 3:
      return " Home Premium Edition";
    case 4:
    case 10:
    case 15:
      return " Enterprise Edition";
    case 6:
      return " Business Edition";
    case 7:
      return " Standard Edition";
    case 8:
      return " Datacenter Edition";
    case 9:
      return " Small Business Server";
    case 11:
      return " Starter Edition";
    case 12:
      return " Datacenter Edition (core installation)";
    case 13:
      return " Standard Edition (core installation)";
    case 14:
      return " Enterprise Edition (core installation)";
    case 17:
      return " Web Server Edition";
    case 18:
      return " Cluster Server Edition";
    case 25:
      return " Small Business Server Premium Edition";
    case 48:
      return " Professional";
    default:
      return "";
  }
}

}  // namespace

// Picks the name by major and minor version first, then by role, suite bits and facts. A version
// that no branch covers, such as 4.0, gives an empty string.
std::string windows_product_name(const OS_VERSION& v, const PRODUCT_FACTS& facts) {
  const bool workstation = v.product_type == VER_NT_WORKSTATION;
  std::string name;
  if (v.major == 5 && v.minor == 0) {
    name = " Microsoft Windows 2000";
    if (workstation) {
      name += " Professional";
    } else if (v.suite_mask & VER_SUITE_DATACENTER) {
      name += " Datacenter Server";
    } else if (v.suite_mask & VER_SUITE_ENTERPRISE) {
      name += " Advanced Server";
    } else {
      name += " Server";
    }
  } else if (v.major == 5 && v.minor == 1) {
    name = " Microsoft Windows XP";
    // These facts are asked before the suite mask, so a Media Center system is named as such and
    // not as Home or Professional.
    if (facts.media_center) {
      name += " Media Center Edition";
    } else if (facts.starter) {
      name += " Starter Edition";
    } else if (facts.tablet_pc) {
      name += " Tablet PC Edition";
    } else if (v.suite_mask & VER_SUITE_PERSONAL) {
      name += " Home Edition";
    } else {
      name += " Professional";
    }
  } else if (v.major == 5 && v.minor == 2) {
    name = " Microsoft Windows";
    if (facts.server_r2) {
      name += " Server 2003 R2";
    } else if (v.suite_mask & VER_SUITE_WH_SERVER) {
      name += " Home Server";
    } else if (workstation && facts.processor_architecture == ARCH_AMD64) {
      name += " XP Professional";
    } else {
      name += " Server 2003";
    }
    // Servers get an edition after the name: version 5.2 with server_r2 and a mask of 0x2 gives "
    // Microsoft Windows Server 2003 R2 Enterprise Edition".
    if (!workstation) {
      if (v.suite_mask & VER_SUITE_COMPUTE_SERVER) {
        name += " Compute Cluster Edition";
      } else if (v.suite_mask & VER_SUITE_DATACENTER) {
        name += " Datacenter Edition";
      } else if (v.suite_mask & VER_SUITE_ENTERPRISE) {
        name += " Enterprise Edition";
      } else if (v.suite_mask & VER_SUITE_BLADE) {
        name += " Web Edition";
      } else {
        name += " Standard Edition";
      }
    }
  } else if (v.major == 6 || v.major == 10) {
    name = " Microsoft Windows";
    if (v.major == 6) {
      static constexpr const char* WORKSTATIONS[] = {" Vista", " 7", " 8", " 8.1"};
      static constexpr const char* SERVERS[] = {" Server 2008", " Server 2008 R2", " Server 2012",
                                                " Server 2012 R2"};
      // The minor version is the index into both tables, and the test keeps it inside their four
      // entries. A higher one adds no version name.
      if (v.minor < 4) name += workstation ? WORKSTATIONS[v.minor] : SERVERS[v.minor];
    } else if (v.minor == 0) {
      if (workstation) {
        // Windows 11 still reports version 10.0, so only the build separates them: 19045 gives "
        // 10" and 22631 gives " 11".
        name += v.build >= BUILD_WINDOWS_11 ? " 11" : " 10";
      } else if (v.build >= BUILD_SERVER_2025) {
        name += " Server 2025";
      } else if (v.build >= BUILD_SERVER_2022) {
        name += " Server 2022";
      } else if (v.build >= BUILD_SERVER_2019) {
        name += " Server 2019";
      } else {
        name += " Server 2016";
      }
    }
    // The edition comes last, and only versions 6 and 10 use it; the older branches name theirs
    // from the suite bits.
    if (facts.product_info) name += edition_name(*facts.product_info);
  }
  return name;
}

// Computer "PC1" with 10.0.22631, platform 2, workstation role, product 48 and architecture 9
// gives "Windows PC1 10.0.22631 Microsoft Windows 11 Professional x64". Parts that are empty or
// unknown are left out together with their space.
std::string format_windows_uname(const std::string& computer_name, const OS_VERSION& v,
                                 const PRODUCT_FACTS& facts) {
  std::string text = "Windows";
  if (!computer_name.empty()) text += " " + computer_name;
  text += yvn_format(" %u.%u.%u", v.major, v.minor, v.build);
  // No space is added here because the product name brings its own.
  if (v.platform_id == 2) text += windows_product_name(v, facts);
  if (!v.service_pack.empty()) text += " " + v.service_pack;
  if (const char* arch = arch_name(facts.processor_architecture)) text += std::string(" ") + arch;
  return text;
}

// The default of PRODUCT_FACTS, 0xffff, ends in nullptr, so callers must test the result before
// using it as text.
const char* arch_name(unsigned processor_architecture) {
  switch (processor_architecture) {
    case 0:
      return "x86";
    case 6:
      return "Intel Itanium-based";
    case 9:
      return "x64";
    default:
      return nullptr;
  }
}

const char* arch_name_of_machine(const char* machine) {
  if (std::strcmp(machine, "x86_64") == 0 || std::strcmp(machine, "amd64") == 0) return "x64";
  if (std::strcmp(machine, "ia64") == 0) return "Intel Itanium-based";
  // Matches i386, i486, i586 and i686; the second character is not checked. The length is tested
  // first so that machine + 2 stays inside the string. machine itself must not be null.
  if (machine[0] == 'i' && std::strlen(machine) == 4 && std::strcmp(machine + 2, "86") == 0)
    return "x86";
  return nullptr;
}
