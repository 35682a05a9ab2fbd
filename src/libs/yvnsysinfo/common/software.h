// The OS name and architecture texts of system.uname and system.sw.arch, built from the version
// record and the facts a platform reader gathers.
#pragma once

#include <optional>
#include <string>

// The extended version information of the system.
struct OS_VERSION {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned build = 0;
  unsigned platform_id = 0;  // 2: the NT family
  std::string service_pack;  // UTF-8
  unsigned suite_mask = 0;
  unsigned product_type = 0;  // 1 workstation, 2 domain controller, 3 server
};

// What the product name depends on besides the version record.
struct PRODUCT_FACTS {
  unsigned processor_architecture = 0xffff;
  bool media_center = false;  // system metrics 87, 88, 86, 89
  bool starter = false;
  bool tablet_pc = false;
  bool server_r2 = false;
  std::optional<unsigned> product_info;  // the edition number, when the system tells it
};

// The product name appended for the NT family (" Microsoft Windows 8.1 Professional"), or "".
std::string windows_product_name(const OS_VERSION& version, const PRODUCT_FACTS& facts);
// "Windows[ name] major.minor.build[ product][ service pack][ architecture]".
std::string format_windows_uname(const std::string& computer_name, const OS_VERSION& version,
                                 const PRODUCT_FACTS& facts);
// "x86" (0), "Intel Itanium-based" (6), "x64" (9), or nullptr.
const char* arch_name(unsigned processor_architecture);
// The same names for a machine name of uname (x86_64, i686, ia64, ...), or nullptr.
const char* arch_name_of_machine(const char* machine);
