#include "site/controller.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/plural.h"
#include "record/kelvor_3_data.h"
#include "record/record_fields.h"
#include "zkm_vdevice.h"

namespace kelvor::site {

using common::Plural;
using console::LogLevel;
using metrics::DeviceMetrics;

DeviceRun* RunnerController::Find(const ZKMVDevice& device) const {
  std::shared_lock<std::shared_mutex> lock(states_mutex_);
  const auto it = states_.find(&device);
  return it == states_.end() ? nullptr : it->second;
}

std::string RunnerController::Name(const ZKMVDevice& device) const {
  return "device " + std::to_string(device.number());
}

// A failure is said once, and so is the first record written after it,
// with how many were left out meanwhile: a disk that stays full is one line.
void RunnerController::WriteRecord(const unsigned char* data, unsigned int length) {
  std::lock_guard<std::mutex> lock(records_mutex_);
  if (!records_->Append(data, length)) {
    const int error = errno;
    if (records_missed_++ > 0) return;
    const bool full = error == ENOSPC || error == EDQUOT;
    console_.Err(
        LogLevel::kWarning,
        "zkm-host: cannot write the record file " + records_->path() + ": " + std::strerror(error) +
            " (polling goes on; records are left out of the file, which keeps whole records "
            "only, until it takes them again: " +
            (full ? "free room on its file system)" : "check the disk it is on)"));
    return;
  }
  if (records_missed_ == 0) return;
  console_.Out(LogLevel::kNotice, "zkm-host: the record file " + records_->path() +
                                    " takes records again; " +
                                    Plural(records_missed_, "record was", "records were") +
                                    " left out of it meanwhile");
  records_missed_ = 0;
}

void RunnerController::OnSendSP(ZKMVDevice& device, int data_id, const unsigned char* data,
                                unsigned int length, bool) {
  DeviceRun* state = Find(device);
  // Built as a string, not through a string stream: this line is written
  // for every round, and a stream sets up its locale each time. Whole
  // numbers read the same either way.
  std::string line = Name(device) + ": record " + std::to_string(data_id) + " published: ";
  const bool whole = length == kRecordSize && data != nullptr;
  if (whole) {
    line += "data id " + std::to_string(RecordDataId(data)) + ", time " + RecordTime(data);
  } else {
    line += std::to_string(length) + " bytes, not a record of " + std::to_string(kRecordSize) +
            " (left out of the record file)";
  }
  if (state != nullptr && state->restoring) {
    line += ", restored from history";
    state->restored = true;
  } else if (state != nullptr) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - state->call_start);
    line += ", round " + std::to_string(state->call) + " in " + std::to_string(took.count()) +
            " ms";
    ++state->published;
  }
  console_.Out(LogLevel::kInfo, line);
  if (whole && state != nullptr) state->metrics.With([data](DeviceMetrics& m) { m.Stage(data); });
  if (whole && records_ != nullptr) WriteRecord(data, length);
}

void RunnerController::OnSaveDeviceHistory(ZKMVDevice& device, const unsigned char* data,
                                           unsigned int length) {
  // Queued for the history's writer thread: a round never waits for the
  // disk, and the store says itself what it could not keep.
  if (history_ == nullptr) return;
  // A restore saves the entry it was given again, stamped with the time of
  // the restart; the mark keeps it from passing for a record of that time.
  std::optional<std::int64_t> restored_from;
  if (const DeviceRun* state = Find(device); state != nullptr && state->restoring) {
    restored_from = history_->LastEntryId(device.number());
  }
  history_->Save(device.number(), data, length, restored_from);
}

void RunnerController::OnCheckThreshold(ZKMVDevice& device, const std::string& signal_id,
                                        const std::string& signal_name, float& value, int kind) {
  std::ostringstream line;
  line << Name(device) << ": threshold check " << signal_id << " (" << signal_name << ") value "
       << value << " kind " << kind;
  console_.Out(LogLevel::kInfo, line.str());
}

void RunnerController::OnCheckThresholdBool(
    ZKMVDevice& device, int level, const std::string& signal_name, const std::string& alarm_id,
    const std::string& value_text, const std::string& description, bool active, std::uint16_t) {
  std::ostringstream line;
  line << Name(device) << ": alarm " << alarm_id << " (" << signal_name << ", level " << level
       << ") " << (active ? "raised" : "clear") << ", value " << value_text;
  if (!description.empty()) line << ": " << description;
  console_.Out(LogLevel::kInfo, line.str());
}

void RunnerController::OnCheckAOReport(ZKMVDevice& device, const std::string& signal_id,
                                       float value) {
  std::ostringstream line;
  line << Name(device) << ": analog report " << signal_id << " value " << value;
  console_.Out(LogLevel::kInfo, line.str());
}

}  // namespace kelvor::site
