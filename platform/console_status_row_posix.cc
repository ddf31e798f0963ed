// The status row on a terminal: the bottom line, kept out of the scrolling region while in
// use, written with one write() per call so that concurrent writers never mix their bytes.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/console.h"
#include "platform/console_terminal_posix.h"

namespace platform {
namespace {

enum RowState : int {
  kReleased,     // the next write sets the row up
  kActive,       // set up on a terminal
  kNotTerminal,  // standard output was no terminal at set-up: writes do nothing
};

// g_state becomes kActive (release) after g_rows and g_cols are stored; a writer that sees it
// (acquire) reads them without a lock. Set-up and release take g_setup_mu.
std::atomic<int> g_state{kReleased};
std::atomic<unsigned> g_rows{24};
std::atomic<unsigned> g_cols{80};
std::mutex g_setup_mu;

constexpr unsigned kDefaultRows = 24;
constexpr unsigned kDefaultColumns = 80;
// The longest text one call places; wider terminals get their rows cut there.
constexpr size_t kMaxText = 512;

static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

void WriteAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a status row that cannot be shown is not worth a message
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void SetUp() {
  std::lock_guard<std::mutex> lock(g_setup_mu);
  if (g_state.load(std::memory_order_relaxed) != kReleased) return;
  if (!StdoutIsTerminal()) {
    g_state.store(kNotTerminal, std::memory_order_release);
    return;
  }
  unsigned rows = kDefaultRows;
  unsigned cols = kDefaultColumns;
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row >= 2 && size.ws_col > 0) {
    rows = size.ws_row;
    cols = size.ws_col;
  }
  g_rows.store(rows, std::memory_order_relaxed);
  g_cols.store(cols, std::memory_order_relaxed);
  console_internal::InstallRestoreHandlers();
  // Active before the region is set: a signal from here on resets it.
  g_state.store(kActive, std::memory_order_release);
  // Index then reverse index: if the cursor stood on the bottom line, the screen scrolls up
  // one line, so that the text there is not overwritten; the column is kept. Then keep the
  // bottom line out of the scrolling region (which homes the cursor, hence save / restore)
  // and clear it.
  char seq[64];
  int n = std::snprintf(seq, sizeof seq,
                        "\x1b"
                        "D\x1b"
                        "M\x1b"
                        "7\x1b[1;%ur\x1b[%u;1H\x1b[2K\x1b"
                        "8",
                        rows - 1, rows);
  WriteAll(seq, static_cast<size_t>(n));
}

}  // namespace

void StatusRowWrite(unsigned column, std::string_view text) {
  int state = g_state.load(std::memory_order_acquire);
  if (state == kReleased) {
    SetUp();
    state = g_state.load(std::memory_order_acquire);
  }
  if (state != kActive) return;
  const unsigned rows = g_rows.load(std::memory_order_relaxed);
  const unsigned cols = g_cols.load(std::memory_order_relaxed);
  if (column >= cols) return;
  const size_t length = std::min({text.size(), size_t{cols - column}, kMaxText});
  char seq[kMaxText + 32];
  // Save the cursor, move to the row, the text, restore the cursor: one write().
  int n = std::snprintf(seq, sizeof seq,
                        "\x1b"
                        "7\x1b[%u;%uH",
                        rows, column + 1);
  std::memcpy(seq + n, text.data(), length);
  std::memcpy(seq + n + length,
              "\x1b"
              "8",
              2);
  WriteAll(seq, static_cast<size_t>(n) + length + 2);
}

void StatusRowRelease() {
  std::lock_guard<std::mutex> lock(g_setup_mu);
  console_internal::ReleaseStatusRowSignalSafe();
}

namespace console_internal {

void ReleaseStatusRowSignalSafe() {
  if (g_state.exchange(kReleased) != kActive) return;
  // Resetting the region homes the cursor, hence save / restore.
  static constexpr char kReset[] =
      "\x1b"
      "7\x1b[r\x1b"
      "8";
  WriteAll(kReset, sizeof kReset - 1);
}

}  // namespace console_internal
}  // namespace platform
