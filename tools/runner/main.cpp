// zkm-host: loads a device plug-in as a host does and shows what its devices
// publish; `zkm-host decode` reads the records back. See Usage().
#include <exception>
#include <iostream>
#include <string>

#include "check/check.h"
#include "common/errors.h"
#include "console/console.h"
#include "decode/record_format.h"
#include "history/history_command.h"
#include "http/hash_password.h"
#include "runner/build_libraries.h"
#include "runner/options.h"
#include "runner/runner.h"

// Parses the command line once and dispatches on the kind of command it yields. A UsageError
// writes the message and a hint to stderr and exits 2, except when argv[1] is check: then
// ReportCheckUsageError also writes a report to stdout (as JSON when CheckWantsJson finds it asked
// for), and its return value is the exit status. Help, version, decode, history and hash-password
// return their own status straight away. Check and run fall through to a second try block, where a
// ConfigurationError exits with kExitConfiguration and a RunnerError or any other std::exception
// exits 1, with stdout flushed first so that earlier output comes before the error line.
int main(int argc, char** argv) {
  using namespace zkm_host;
  using kelvor::check::CheckWantsJson;
  using kelvor::check::ReportCheckUsageError;
  using kelvor::check::RunCheck;
  using kelvor::common::ConfigurationError;
  using kelvor::common::RunnerError;
  using kelvor::common::VersionText;
  using kelvor::common::kExitConfiguration;
  using kelvor::console::ForStream;
  using kelvor::console::LogLevel;
  using kelvor::decode::DecodeRecordFile;
  using kelvor::history::HistoryCommand;
  using kelvor::http::HashPasswordCommand;
  Command command;
  try {
    command = ParseCommandLine(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << ForStream(
        LogLevel::kError, 2,
        std::string("zkm-host: ") + e.what() + "\nTry 'zkm-host --help' for more information.\n");
    // A monitoring system reads check's status: 3, its UNKNOWN, not 2, its CRITICAL.
    if (argc > 1 && std::string(argv[1]) == "check") {
      return ReportCheckUsageError(e.what(), CheckWantsJson(argc, argv), std::cout);
    }
    return 2;
  }
  switch (command.kind) {
    case Command::Kind::kHelp:
      std::cout << command.help;
      return 0;
    case Command::Kind::kVersion:
      std::cout << VersionText("zkm-host", GetBuildInfo());
      return 0;
    case Command::Kind::kDecode:
      return DecodeRecordFile(command.decode.file, command.decode.json, command.decode.names,
                              std::cout, std::cerr);
    case Command::Kind::kHistory:
      return HistoryCommand(command.history, std::cout, std::cerr);
    case Command::Kind::kHashPassword:
      return HashPasswordCommand(command.hash_password, 0, std::cout, std::cerr);
    case Command::Kind::kCheck:
    case Command::Kind::kRun:
      break;
  }
  try {
    if (command.kind == Command::Kind::kCheck) return RunCheck(command.check, std::cout);
    return Run(command.run);
  } catch (const ConfigurationError& e) {
    std::cout.flush();
    std::cerr << ForStream(LogLevel::kError, 2, std::string("zkm-host: ") + e.what() + "\n");
    return kExitConfiguration;
  } catch (const RunnerError& e) {
    std::cout.flush();
    std::cerr << ForStream(LogLevel::kError, 2, std::string("zkm-host: ") + e.what() + "\n");
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << ForStream(LogLevel::kError, 2, std::string("zkm-host: ") + e.what() + "\n");
  }
  return 1;
}
