#include "site/left_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvor::site {

namespace {

// A reload sets every device left out up again.
const char kThen[] = ", then reload zkm-host (SIGHUP, or systemctl reload)";

// The plug-in's INI reader names a section it needs and did not find (or
// found without a line) as "No such node (ALARM)".
std::string MissingSection(const std::string& why) {
  const std::string mark = "No such node (";
  const auto at = why.find(mark);
  if (at == std::string::npos) return {};
  const auto end = why.find(')', at + mark.size());
  return end == std::string::npos ? std::string() : why.substr(at + mark.size(), end - at - mark.size());
}

std::string SignalFileReason(const SetUpFailure& f) {
  const std::string head = f.step + " failed: ";
  // Already names the file and what it is.
  if (f.why.find("not a regular file") != std::string::npos) {
    return head + f.why + ": put a regular file there" + kThen;
  }
  const int fd = ::open(f.signal_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return head + "cannot read the signal file " + f.signal_file + ": " + std::strerror(error) +
           ": " +
           (error == EACCES || error == EPERM ? "make it readable by the user zkm-host runs as "
                                                "(the service user)"
                                              : "make it a readable file") +
           kThen;
  }
  ::close(fd);
  const std::string section = MissingSection(f.why);
  if (section == "AI" || section == "ALARM") {
    const char* line = section == "AI" ? "signal (key = signal id,signal name)"
                                       : "alarm (key = alarm id,description)";
    return head + "the signal file " + f.signal_file + " has no [" + section +
           "] section, or an empty one: add an [" + section + "] section with a line per " +
           line + kThen;
  }
  return head + "the signal file " + f.signal_file + " cannot be read as the plug-in reads it (" +
         f.why + "): correct it" + kThen;
}

}  // namespace

bool ReadsSignalFile(const Json::Value& config) {
  const Json::Value& app = config["appSetting"];
  if (!app.isObject() || app["b_mode"].isNull()) return true;
  const Json::Value& mode = app["b_mode"];
  // As the plug-in reads it: the text form, up to what is not a digit.
  const std::string text = mode.isConvertibleTo(Json::stringValue) ? mode.asString() : "";
  return std::atoi(text.c_str()) == 1;
}

std::string LeftOutReason(const SetUpFailure& f) {
  if (f.step == "InitSetting" && !f.signal_file.empty() && ReadsSignalFile(f.config)) {
    return SignalFileReason(f);
  }
  if (f.step == "InitSetting" || f.step == "Init") {
    return f.step + " failed: " + f.why + ": check the device's entry in the site file" + kThen;
  }
  return f.step + " failed: " + f.why + ": check that --plugin names the kelvor_3 plug-in";
}

}  // namespace kelvor::site
