// mail_sender: one process that sends one mail through the mail tag and the real mailer, for
// the test of two requests mailing at the same time (mail_delivery_test.cc).
//
//   mail_sender <server> <sender> <recipient> <subject> <text> <meeting folder> <name>
//
// Between the two mailer calls it waits until every process of the test has written its
// message file (each leaves "ready-<name>" in the meeting folder and waits for the others'),
// so the files surely exist at the same time, and notes in "seen-<name>" how many message
// files the shared working directory then holds. Only when every process has counted
// ("counted-<name>") does any of them start its mailer, which removes its file after
// sending: a slow process could otherwise count after a fast one had finished. Exit status
// 3: the others never came.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "render/mail.h"
#include "render/process_runner.h"
#include "support/mail_tag.h"

namespace {

namespace fs = std::filesystem;

constexpr int kProcesses = 2;
constexpr auto kMeetingLimit = std::chrono::seconds(20);

int CountStartingWith(const std::string& folder, const std::string& prefix) {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) ++count;
  }
  return count;
}

class CMeetingRunner : public CProcessRunner {
 public:
  CMeetingRunner(std::string folder, std::string name)
      : folder_(std::move(folder)), name_(std::move(name)) {}

  CResult<CProcessEnd> RunAndWait(const std::vector<std::string>& argv) override {
    if (argv.size() > 1 && argv[1] != "-install") {
      Meet("ready-");
      std::ofstream(folder_ + "/seen-" + name_) << CountStartingWith(".", kMailFilePrefix);
      Meet("counted-");
    }
    return SystemProcessRunner().RunAndWait(argv);
  }
  bool Met() const { return met_; }

 private:
  // Leaves <prefix><name> in the meeting folder and waits until every process has.
  void Meet(const std::string& prefix) {
    std::ofstream(folder_ + "/" + prefix + name_) << "here\n";
    const auto deadline = std::chrono::steady_clock::now() + kMeetingLimit;
    while (CountStartingWith(folder_, prefix) < kProcesses) {
      if (std::chrono::steady_clock::now() > deadline) {
        met_ = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string folder_;
  std::string name_;
  bool met_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  SetMailResourceNames();
  CMeetingRunner runner(argv[6], argv[7]);
  SendNotificationMail(CurrentResourceStrings(),
                       MailTag({{"SERVER", argv[1]},
                                {"SENDER", argv[2]},
                                {"RECIPIENT", argv[3]},
                                {"SUBJECT", argv[4]},
                                {"MESSAGE", argv[5]}}),
                       runner);
  return runner.Met() ? 0 : 3;
}
