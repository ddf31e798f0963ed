// The remote tape protocol (rmt(8) of GNU tar) on a pair of descriptors: requests are read
// from `in`, each answered on `out` with "A<number>\n" (and the data of a read or status) or
// "E<errno>\n<text>\n", against one TapeDrive. Serves until the input ends or breaks off
// inside a request; the device is closed then as on a close request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rmtserver/record_blocks.h"
#include "rmtserver/tape_drive.h"

namespace rmtserver {

// The longest request line (a device name, a number); a longer one ends the service.
constexpr size_t kMaxLine = 4096;

// open(2) flags of an open request: a decimal number, symbolic names (with or without "O_")
// joined by '|', or a number followed by its symbolic form (the symbolic form counts).
// False when the text is neither.
bool ParseOpenFlags(std::string_view text, int* flags);

class RmtServer : private ByteSource {
 public:
  RmtServer(int in, int out, TapeDrive* drive);
  ~RmtServer() override;
  // Serves requests; returns 0 when the input ended between requests, 1 when it ended inside
  // one or a request could not be read (too long a line), 2 when the output failed.
  int Run();

 private:
  enum class Got { kLine, kEnd, kTooLong };
  Got ReadLine(std::string* line);
  bool ReadNumber(std::string* line, int64_t* value, bool* ended);
  bool Fill(uint8_t* dest, size_t n) override;  // ByteSource: the data of a write request
  bool Discard(size_t n);
  bool ReplyNumber(uint64_t n);
  bool ReplyError(int err, const std::string& text);
  bool ReplyData(uint32_t count, const RecordView& view);
  bool WriteAll(const void* data, size_t n);

  int in_;
  int out_;
  TapeDrive* drive_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0, end_ = 0;  // unread bytes of buf_
  RecordView view_;             // the record being answered, reused from read to read
  std::vector<iovec> iov_;      // the answer's pieces, reused likewise
  bool inputEnded_ = false;
  bool outputFailed_ = false;
};

}  // namespace rmtserver
