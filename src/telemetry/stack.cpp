// Stack capture over Boost.Stacktrace and gcc's libbacktrace.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "telemetry/client.hpp"

namespace cvx::telemetry {

namespace {

// The exported symbol holding a return address, for libraries without debug information (the C++
// runtime's own frames, which mark the throw). The address less one stays inside a function that ends
// with a call that never returns.
std::string exportedName(const void* address) {
  Dl_info info{};
  if (!address || !dladdr(static_cast<const char*>(address) - 1, &info) || !info.dli_sname) return "";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                  std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(info.dli_sname);
}

}  // namespace

std::string CaptureStack(size_t max_bytes) {
  std::ostringstream header;
  header << "thread " << std::this_thread::get_id() << " [running]:\n";
  std::string out = header.str();
  for (const boost::stacktrace::frame& f : boost::stacktrace::stacktrace()) {
    if (out.size() >= max_bytes) break;
    std::string name = f.name();
    if (name.empty()) name = exportedName(f.address());
    out += name.empty() ? "??" : name;
    out += '\n';
    std::string file = f.source_file();
    if (!file.empty()) {
      if (size_t slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
      out += '\t';
      out += file;
      out += ':';
      out += std::to_string(f.source_line());
      out += '\n';
    }
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace cvx::telemetry
