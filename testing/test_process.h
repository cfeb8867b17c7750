// Runs the built program as a child process in a folder of its own, the way
// a user or a calling tool would, and collects what it leaves behind.
#ifndef NOTESUM_TESTING_TEST_PROCESS_H_
#define NOTESUM_TESTING_TEST_PROCESS_H_

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

namespace notesum::testing_support {

struct ChildOptions {
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  bool stderr_unread = false;                  // standard error a pipe whose read end is closed
  bool remove_folder_first = false;            // the current folder is gone when it starts
  bool without_dev_null = false;               // in a mount namespace of its own with an empty /dev
  bool without_proc = false;                   // in a mount namespace of its own, /proc unmounted
  std::string program_name;                    // its argv[0]; empty: the binary's path
  std::vector<std::pair<int, rlim_t>> limits;  // resource, soft and hard limit
  std::vector<std::string> environment;        // added to the parent's
  unsigned alarm_seconds = 0;                  // a program still running then ends by SIGALRM
};

// Exit statuses of the child before it runs the program.
inline constexpr int kChildSetUpFailed = 125;
inline constexpr int kChildNoNamespace = 124;  // without_dev_null or without_proc could not be had

struct ChildResult {
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;        // the signal that ended it, if any
  std::string out;       // standard output
  std::string err;       // standard error
  long max_rss_kib = 0;  // peak resident memory
};

// A fresh, empty folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;
  // nullopt when the file does not exist.
  std::optional<std::string> Read(const std::string& name) const;

 private:
  std::string path_;
};

ChildResult RunChild(const std::string& binary, const std::string& folder,
                     const ChildOptions& options = {});

}  // namespace notesum::testing_support

#endif  // NOTESUM_TESTING_TEST_PROCESS_H_
