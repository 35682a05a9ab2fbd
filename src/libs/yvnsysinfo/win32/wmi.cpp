// wmi.get on Windows: COM set up per thread, one query through the WMI locator, the first
// property of the first object, waited for at most Timeout.
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <windows.h>

#include <string>

#include "yvncommon/common.h"
#include "yvncommon/wide.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// Releases a COM interface pointer when it goes out of scope.
template <typename T>
class COM_PTR {
 public:
  COM_PTR() = default;
  ~COM_PTR() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  COM_PTR(const COM_PTR&) = delete;
  COM_PTR& operator=(const COM_PTR&) = delete;
  T** out() { return &pointer_; }
  T* operator->() const { return pointer_; }
  T* get() const { return pointer_; }

 private:
  T* pointer_ = nullptr;
};

class BSTR_TEXT {
 public:
  explicit BSTR_TEXT(std::string_view utf8) : text_(SysAllocString(utf8_to_wide(utf8).c_str())) {}
  ~BSTR_TEXT() { SysFreeString(text_); }
  BSTR_TEXT(const BSTR_TEXT&) = delete;
  BSTR_TEXT& operator=(const BSTR_TEXT&) = delete;
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

class VARIANT_VALUE {
 public:
  VARIANT_VALUE() { VariantInit(&value_); }
  ~VARIANT_VALUE() { VariantClear(&value_); }
  VARIANT_VALUE(const VARIANT_VALUE&) = delete;
  VARIANT_VALUE& operator=(const VARIANT_VALUE&) = delete;
  VARIANT* get() { return &value_; }

 private:
  VARIANT value_;
};

// COM is initialised in the multithreaded model once in every thread that evaluates wmi.get
// (COM's state is per thread); the process-wide security is set by the first of them.
thread_local bool com_ready = false;

int init_com() {
  if (com_ready) return SUCCEED;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    yvn_log(LOG_LEVEL_DEBUG, "cannot initialized COM library");
    return FAIL;
  }
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  // Security is set once per process: a later thread is told it is too late, which is fine.
  if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
    CoUninitialize();
    yvn_log(LOG_LEVEL_DEBUG, "cannot set default security levels for COM library");
    return FAIL;
  }
  com_ready = true;
  return SUCCEED;
}

bool is_signed_integer(VARTYPE type) {
  return type == VT_I1 || type == VT_I2 || type == VT_I4 || type == VT_I8 || type == VT_INT;
}

bool is_unsigned_integer(VARTYPE type) {
  return type == VT_UI1 || type == VT_UI2 || type == VT_UI4 || type == VT_UI8 || type == VT_UINT;
}

int convert_value(VARIANT* value, ITEM_RESULT& result) {
  const VARTYPE type = V_VT(value);
  if ((type & VT_ARRAY) != 0) {
    yvn_log(LOG_LEVEL_DEBUG, "cannot convert WMI array result");
    return METRIC_FAIL;
  }
  if (type == VT_EMPTY || type == VT_NULL) return METRIC_FAIL;
  if (is_signed_integer(type)) {
    if (FAILED(VariantChangeType(value, value, 0, VT_I8))) {
      yvn_log(LOG_LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_I8", type);
      return METRIC_FAIL;
    }
    const LONGLONG number = V_I8(value);
    // A negative number keeps its sign as text rather than becoming 2^64 less its magnitude.
    if (number < 0) {
      result_set_string(&result, std::to_string(number));
    } else {
      result_set_uint(&result, static_cast<uint64_t>(number));
    }
    return METRIC_OK;
  }
  if (is_unsigned_integer(type)) {
    if (FAILED(VariantChangeType(value, value, 0, VT_UI8))) {
      yvn_log(LOG_LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_I8", type);
      return METRIC_FAIL;
    }
    result_set_uint(&result, V_UI8(value));
    return METRIC_OK;
  }
  if (type == VT_R4 || type == VT_R8) {
    if (FAILED(VariantChangeType(value, value, 0, VT_R8))) {
      yvn_log(LOG_LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_R8", type);
      return METRIC_FAIL;
    }
    result_set_float(&result, V_R8(value));
    return METRIC_OK;
  }
  if (FAILED(VariantChangeType(value, value, VARIANT_ALPHABOOL, VT_BSTR))) {
    yvn_log(LOG_LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_BSTR", type);
    return METRIC_FAIL;
  }
  // Texts are sent as UTF-8, as every other text of the agent.
  const BSTR text = V_BSTR(value);
  result_set_text(&result, wide_to_utf8(std::wstring_view(text, SysStringLen(text))));
  return METRIC_OK;
}

}  // namespace

int metric_wmi_get(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) != 2) return METRIC_FAIL;
  const char* wmi_namespace = request_param(request, 0);
  const char* query = request_param(request, 1);
  if (wmi_namespace == nullptr || query == nullptr) return METRIC_FAIL;
  if (init_com() != SUCCEED) return METRIC_FAIL;

  COM_PTR<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<void**>(locator.out())))) {
    yvn_log(LOG_LEVEL_DEBUG, "cannot obtain WMI locator service");
    return METRIC_FAIL;
  }
  COM_PTR<IWbemServices> services;
  BSTR_TEXT name(wmi_namespace);
  if (FAILED(locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    services.out()))) {
    yvn_log(LOG_LEVEL_DEBUG, "cannot obtain %s WMI service", wmi_namespace);
    return METRIC_FAIL;
  }
  if (FAILED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                               EOAC_NONE))) {
    yvn_log(LOG_LEVEL_DEBUG, "cannot set IWbemServices proxy");
    return METRIC_FAIL;
  }
  COM_PTR<IEnumWbemClassObject> enumerator;
  BSTR_TEXT language("WQL"), text(query);
  if (FAILED(services->ExecQuery(language.get(), text.get(),
                                 WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                 enumerator.out()))) {
    yvn_log(LOG_LEVEL_DEBUG, "failed to execute WMI query %s", query);
    return METRIC_FAIL;
  }
  // A provider that hangs must not hold the thread: the first object is waited for at most
  // Timeout.
  COM_PTR<IWbemClassObject> object;
  ULONG count = 0;
  const LONG wait_ms = item_settings.timeout * 1000;
  HRESULT hr = enumerator->Next(wait_ms, 1, object.out(), &count);
  if (hr == WBEM_S_TIMEDOUT) {
    result_set_message(&result, "Timeout while waiting for the WMI query result.");
    return METRIC_FAIL;
  }
  if (FAILED(hr) || count == 0 || object.get() == nullptr) return METRIC_FAIL;

  if (FAILED(object->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY))) {
    yvn_log(LOG_LEVEL_DEBUG, "cannot start WMI query result enumeration");
    return METRIC_FAIL;
  }
  VARIANT_VALUE value;
  hr = object->Next(0, nullptr, value.get(), nullptr, nullptr);
  object->EndEnumeration();
  if (FAILED(hr) || hr == WBEM_S_NO_MORE_DATA) return METRIC_FAIL;
  return convert_value(value.get(), result);
}
