// Console probe: runs the console services named on its command line, in order, and prints
// what each one gave, so that tests can drive them through a terminal or a pipe.
// Steps: int u16 word:N line:N char key keyecho poll waitkey discard clear status:COL:TEXT
// release statusthreads:N say:TEXT handler exitstatus:N raise:INT|TERM|HUP|QUIT tty
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"

namespace {

const char* ResultName(platform::ReadResult result) {
  switch (result) {
    case platform::ReadResult::kOk:
      return "ok";
    case platform::ReadResult::kNotANumber:
      return "nan";
    case platform::ReadResult::kEndOfInput:
      return "end";
  }
  return "?";
}

void OnEndOfInput() { std::printf("<end of input>\n"); }

int SignalNumber(const std::string& name) {
  if (name == "INT") return SIGINT;
  if (name == "TERM") return SIGTERM;
  if (name == "HUP") return SIGHUP;
  if (name == "QUIT") return SIGQUIT;
  return 0;
}

// Several threads write their own slots at once, as the stream workers do.
void StatusThreads(int threads) {
  std::vector<std::thread> workers;
  for (int slot = 0; slot < threads; ++slot) {
    workers.emplace_back([slot] {
      char text[32];
      for (int i = 0; i < 200; ++i) {
        std::snprintf(text, sizeof text, "%d-%.3d chunks", slot, i);
        platform::StatusRowWrite(static_cast<unsigned>(20 * slot), text);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  int32_t number = 1234;  // kept across steps: a failed read must leave it as it was
  uint16_t small = 4321;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const std::string arg = step.substr(step.find(':') + 1);
    if (step == "int") {
      std::printf("int? ");
      platform::ReadResult result = platform::ReadInt(&number);
      std::printf("int: %s %d\n", ResultName(result), number);
    } else if (step == "u16") {
      std::printf("u16? ");
      platform::ReadResult result = platform::ReadU16(&small);
      std::printf("u16: %s %u\n", ResultName(result), small);
    } else if (step.rfind("word:", 0) == 0 || step.rfind("line:", 0) == 0) {
      const bool word = step[0] == 'w';
      std::vector<char> buffer(std::strtoul(arg.c_str(), nullptr, 10), '#');
      std::printf("%s? ", word ? "word" : "line");
      platform::ReadResult result = word ? platform::ReadWord(buffer.data(), buffer.size())
                                         : platform::ReadLine(buffer.data(), buffer.size());
      std::printf("%s: %s [%s]\n", word ? "word" : "line", ResultName(result),
                  result == platform::ReadResult::kOk ? buffer.data() : "");
    } else if (step == "char") {
      std::printf("char? ");
      int c = platform::ReadChar();
      std::printf("char: %d\n", c);
    } else if (step == "key" || step == "keyecho") {
      std::printf("%s? ", step.c_str());
      int c = platform::ReadKey(step == "keyecho");
      std::printf("%s: %d\n", step.c_str(), c);
    } else if (step == "poll") {
      std::printf("poll: %d\n", platform::KeyPressed() ? 1 : 0);
    } else if (step == "waitkey") {
      std::printf("waitkey? ");
      // The pace of a polling loop, as a monitor has; not a timing assumption.
      const struct timespec pause = {0, 2000000};
      while (!platform::KeyPressed()) nanosleep(&pause, nullptr);
      int c = platform::ReadKey();
      std::printf("waitkey: %d\n", c);
    } else if (step == "discard") {
      platform::DiscardPendingInput();
      std::printf("discarded\n");
    } else if (step == "clear") {
      platform::ClearScreen();
    } else if (step.rfind("status:", 0) == 0) {
      const size_t colon = arg.find(':');
      platform::StatusRowWrite(static_cast<unsigned>(std::strtoul(arg.c_str(), nullptr, 10)),
                               arg.substr(colon + 1));
    } else if (step == "release") {
      platform::StatusRowRelease();
    } else if (step.rfind("statusthreads:", 0) == 0) {
      StatusThreads(std::atoi(arg.c_str()));
    } else if (step.rfind("say:", 0) == 0) {
      std::printf("%s\n", arg.c_str());
      std::fflush(stdout);
    } else if (step == "handler") {
      platform::SetEndOfInputHandler(OnEndOfInput);
    } else if (step.rfind("exitstatus:", 0) == 0) {
      platform::SetEndOfInputExitStatus(std::atoi(arg.c_str()));
    } else if (step.rfind("raise:", 0) == 0) {
      std::fflush(stdout);
      raise(SignalNumber(arg));
    } else if (step == "tty") {
      std::printf("tty: in %d out %d\n", platform::StdinIsTerminal() ? 1 : 0,
                  platform::StdoutIsTerminal() ? 1 : 0);
    } else {
      std::fprintf(stderr, "console_probe: unknown step %s\n", step.c_str());
      return 2;
    }
  }
  std::printf("done\n");
  return 0;
}
