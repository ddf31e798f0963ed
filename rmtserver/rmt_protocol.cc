// The remote tape protocol.
#include "rmtserver/rmt_protocol.h"

#include <fcntl.h>
#include <sys/mtio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/posix_error.h"

namespace rmtserver {
namespace {

// Serves the remote tape protocol: Run reads a request letter, collects its arguments with
// ReadLine, calls drive_ and answers with a line beginning with A or E. Input passes through buf_,
// whose unread bytes lie from begin_ to end_. Fill and Discard together must take exactly the data
// of a write request, or the rest of it would be read as requests. The server passes itself to
// drive_ as the source of that data, so Fill runs inside drive_->Write. inputEnded_ and
// outputFailed_ stay set once they are set, and they help decide how Run ends.
constexpr size_t kInputBytes = 256 << 10;

struct FlagName {
  const char* name;
  int flag;
};
constexpr FlagName kFlagNames[] = {
    {"RDONLY", O_RDONLY},       {"WRONLY", O_WRONLY},       {"RDWR", O_RDWR},
    {"CREAT", O_CREAT},         {"EXCL", O_EXCL},           {"NOCTTY", O_NOCTTY},
    {"TRUNC", O_TRUNC},         {"APPEND", O_APPEND},       {"NONBLOCK", O_NONBLOCK},
    {"NDELAY", O_NDELAY},       {"SYNC", O_SYNC},           {"DSYNC", O_DSYNC},
    {"RSYNC", O_RSYNC},         {"LARGEFILE", O_LARGEFILE}, {"NOFOLLOW", O_NOFOLLOW},
    {"DIRECTORY", O_DIRECTORY}, {"CLOEXEC", O_CLOEXEC},     {"NOATIME", O_NOATIME},
};

// from_chars takes a minus sign but no plus sign and no leading blanks, and fails on a number too
// large for int64_t. The check of p refuses trailing text, as in 12x.
bool ParseDecimal(std::string_view s, int64_t* value) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool ParseSymbolic(std::string_view s, int* flags) {
  int result = 0;
  while (true) {
    size_t bar = s.find('|');
    std::string_view name = Trim(s.substr(0, bar));
    if (name.substr(0, 2) == "O_") name.remove_prefix(2);
    // Kept apart from result because O_RDONLY is 0 and leaves result unchanged.
    bool found = false;
    for (const FlagName& f : kFlagNames) {
      if (name == f.name) {
        result |= f.flag;
        found = true;
        break;
      }
    }
    if (!found) return false;
    if (bar == std::string_view::npos) break;
    s.remove_prefix(bar + 1);
  }
  *flags = result;
  return true;
}

}  // namespace

bool ParseOpenFlags(std::string_view text, int* flags) {
  text = Trim(text);
  size_t space = text.find_first_of(" \t");
  int64_t number = 0;
  // In "2 O_RDWR" the names decide and the number is dropped, because flag numbers differ between
  // systems. In "O_RDWR | O_CREAT" the first word is no number, so the whole text goes to
  // ParseSymbolic below.
  if (space != std::string_view::npos && ParseDecimal(text.substr(0, space), &number)) {
    return ParseSymbolic(Trim(text.substr(space + 1)), flags);
  }
  if (ParseDecimal(text, &number)) {
    if (number < 0 || number > INT32_MAX) return false;
    *flags = static_cast<int>(number);
    return true;
  }
  return ParseSymbolic(text, flags);
}

RmtServer::RmtServer(int in, int out, TapeDrive* drive)
    : in_(in), out_(out), drive_(drive), buf_(new char[kInputBytes]) {}

RmtServer::~RmtServer() = default;

bool RmtServer::WriteAll(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0 && !outputFailed_) {
    ssize_t w = platform::RetryOnEintr([&] { return ::write(out_, p, n); });
    // Once outputFailed_ is set, later answers write nothing and Run ends.
    if (w <= 0) {
      outputFailed_ = true;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return !outputFailed_;
}

bool RmtServer::ReplyNumber(uint64_t n) {
  char text[32];
  int len = std::snprintf(text, sizeof text, "A%llu\n", static_cast<unsigned long long>(n));
  return WriteAll(text, static_cast<size_t>(len));
}

// An error takes two lines, E22 and then the message, so a line break inside the message would be
// taken for the start of the next answer.
bool RmtServer::ReplyError(int err, const std::string& text) {
  // The text is one line.
  std::string line = "E" + std::to_string(err) + "\n";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  return WriteAll(line.data(), line.size());
}

bool RmtServer::ReplyData(uint32_t count, const RecordView& view) {
  // A record longer than the count is cut: 10240 bytes with a count of 512 give A512 and the first
  // 512. A view of length 0 gives A0 and no data.
  const uint32_t n = view.length < count ? view.length : count;
  char head[32];
  int len = std::snprintf(head, sizeof head, "A%u\n", n);
  // The answer and the record's pieces in as few writes as the pieces allow.
  std::vector<iovec>& iov = iov_;
  iov.clear();
  iov.push_back({head, static_cast<size_t>(len)});
  uint32_t left = n;
  for (const iovec& piece : view.pieces) {
    if (left == 0) break;
    size_t take = piece.iov_len < left ? piece.iov_len : left;
    iov.push_back({piece.iov_base, take});
    left -= static_cast<uint32_t>(take);
  }
  size_t i = 0;
  while (i < iov.size() && !outputFailed_) {
    int cnt = static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX));
    ssize_t w = platform::RetryOnEintr([&] { return ::writev(out_, &iov[i], cnt); });
    if (w <= 0) {
      outputFailed_ = true;
      break;
    }
    // A short write is resumed where it stopped. With a 4-byte head and a 10-byte piece, 9 bytes
    // written use up the head and 5 of the piece, so the next turn sends the last 5.
    size_t done = static_cast<size_t>(w);
    while (i < iov.size() && done >= iov[i].iov_len) done -= iov[i++].iov_len;
    if (i < iov.size()) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + done;
      iov[i].iov_len -= done;
    }
  }
  return !outputFailed_;
}

// Joins a line from as many reads as it takes and drops its newline. The limit is checked before
// each append, so line never grows past kMaxLine. A line still unfinished when the input ends
// gives kEnd, not kLine.
RmtServer::Got RmtServer::ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    const char* start = buf_.get() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr) {
      size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
      if (line->size() + n > kMaxLine) return Got::kTooLong;
      line->append(start, n);
      begin_ += n + 1;
      return Got::kLine;
    }
    if (line->size() + (end_ - begin_) > kMaxLine) return Got::kTooLong;
    line->append(start, end_ - begin_);
    begin_ = end_ = 0;
    ssize_t r = platform::RetryOnEintr([&] { return ::read(in_, buf_.get(), kInputBytes); });
    if (r <= 0) {
      inputEnded_ = true;
      return Got::kEnd;
    }
    end_ = static_cast<size_t>(r);
  }
}

// Bytes already in buf_ arrived first and must go first. The reads after that ask for no more than
// n, so the next request stays in the input. On false, dest may be partly filled and those bytes
// are gone from the input.
bool RmtServer::Fill(uint8_t* dest, size_t n) {
  size_t have = end_ - begin_;
  if (have > 0) {
    size_t take = have < n ? have : n;
    std::memcpy(dest, buf_.get() + begin_, take);
    begin_ += take;
    dest += take;
    n -= take;
  }
  // The rest straight from the input, without passing through the buffer.
  while (n > 0) {
    ssize_t r = platform::RetryOnEintr([&] { return ::read(in_, dest, n); });
    if (r <= 0) {
      inputEnded_ = true;
      return false;
    }
    dest += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads through buf_, unlike Fill, so a read may bring in more than the n bytes to skip; the
// surplus stays between begin_ and end_ for the next request.
bool RmtServer::Discard(size_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      ssize_t r = platform::RetryOnEintr([&] { return ::read(in_, buf_.get(), kInputBytes); });
      if (r <= 0) {
        inputEnded_ = true;
        return false;
      }
      begin_ = 0;
      end_ = static_cast<size_t>(r);
    }
    size_t take = std::min(n, end_ - begin_);
    begin_ += take;
    n -= take;
  }
  return true;
}

int RmtServer::Run() {
  std::string line, arg1, arg2;
  int result = 0;
  auto argument = [&](std::string* into) {
    Got g = ReadLine(into);
    if (g == Got::kLine) return true;
    if (g == Got::kTooLong) {
      ReplyError(EINVAL, "a request line is longer than " + std::to_string(kMaxLine) + " bytes");
    }
    // A line that is too long ends the session as well, since ReadLine leaves the rest of it
    // unread and it would be taken for requests.
    result = 1;
    return false;
  };
  auto number = [&](const std::string& text, int64_t* value) {
    return ParseDecimal(Trim(text), value);
  };
  auto bad = [&](const std::string& what) { return ReplyError(EINVAL, what); };
  for (;;) {
    if (outputFailed_) {
      result = 2;
      break;
    }
    // The command letter, with its first argument on the same line.
    char letter = 0;
    if (begin_ == end_) {
      ssize_t r = platform::RetryOnEintr([&] { return ::read(in_, buf_.get(), kInputBytes); });
      // Input that ends between two requests is the normal end, so result stays 0.
      if (r <= 0) break;
      begin_ = 0;
      end_ = static_cast<size_t>(r);
    }
    letter = buf_[begin_++];
    if (letter == '\n') continue;  // what follows a request sent without its newline ("S")
    // Directly inside these cases, continue goes on to the next request, while break leaves the
    // switch and then the loop, ending the session. Where a refused request is followed by
    // continue, its arguments have been read already, so the next letter starts a new request.
    switch (letter) {
      case 'O': {
        if (!argument(&arg1) || !argument(&arg2)) break;
        int flags = 0;
        if (!ParseOpenFlags(arg2, &flags)) {
          bad("open flags \"" + arg2 + "\" are neither a number nor O_ names");
          continue;
        }
        if (drive_->isOpen()) {
          // The device open is closed first; where that fails (the file being written did not
          // end on tape), the failure is the answer, not lost behind the next open.
          if (TapeError e = drive_->Close(); !e.ok()) {
            ReplyError(e.err, e.text);
            continue;
          }
        }
        TapeError e = drive_->Open(Trim(arg1), flags);
        e.ok() ? ReplyNumber(0) : ReplyError(e.err, e.text);
        continue;
      }
      case 'C': {
        if (!argument(&arg1)) break;
        TapeError e =
            drive_->isOpen() ? drive_->Close() : TapeError{EBADF, "no tape device is open"};
        e.ok() ? ReplyNumber(0) : ReplyError(e.err, e.text);
        continue;
      }
      case 'L': {
        // The whence comes first, then the offset: L0 and 0 on two lines are answered A0 while a
        // device is open.
        if (!argument(&arg1) || !argument(&arg2)) break;
        int64_t offset = 0;
        std::string_view whence = Trim(arg1);
        if (!number(arg2, &offset)) {
          bad("seek offset \"" + arg2 + "\" is no number");
          continue;
        }
        if (!drive_->isOpen()) {
          ReplyError(EBADF, "no tape device is open");
        } else if (offset == 0 &&
                   (whence == "0" || whence == "1" || whence == "SET" || whence == "CUR" ||
                    whence == "SEEK_SET" || whence == "SEEK_CUR")) {
          // A tape keeps no byte offset: it stays where it is, as a seek on a tape device does.
          ReplyNumber(0);
        } else {
          ReplyError(ESPIPE, "a tape device does not seek by bytes: space by files or records");
        }
        continue;
      }
      case 'R': {
        if (!argument(&arg1)) break;
        int64_t count = 0;
        if (!number(arg1, &count) || count < 0 || count > UINT32_MAX) {
          bad("read count \"" + arg1 + "\" is no number of bytes");
          continue;
        }
        TapeError e = drive_->Read(static_cast<uint32_t>(count), &view_);
        e.ok() ? ReplyData(static_cast<uint32_t>(count), view_) : ReplyError(e.err, e.text);
        continue;
      }
      case 'W': {
        if (!argument(&arg1)) break;
        int64_t count = 0;
        if (!number(arg1, &count) || count < 0 || count > UINT32_MAX) {
          // The data that follows cannot be told from the next request.
          ReplyError(EINVAL, "write count \"" + arg1 + "\" is no number of bytes");
          result = 1;
          break;
        }
        uint32_t consumed = 0;
        TapeError e = drive_->Write(static_cast<uint32_t>(count), this, &consumed);
        // With the input gone inside the data no answer is sent, and the device is closed after
        // the loop.
        if (inputEnded_) {
          result = 1;
          break;
        }
        // The drive may stop before it has taken all the data, and what it left must be skipped
        // before the answer. With a count of 10240 and 4096 consumed, 6144 bytes are skipped.
        if (!Discard(static_cast<size_t>(count) - consumed)) {
          result = 1;
          break;
        }
        e.ok() ? ReplyNumber(static_cast<uint64_t>(count)) : ReplyError(e.err, e.text);
        continue;
      }
      case 'I':
      case 'i': {
        if (!argument(&arg1) || !argument(&arg2)) break;
        int64_t op = 0, count = 0;
        // Both are ints of struct mtop: a number beyond one is refused, not cut down to
        // another operation.
        if (!number(arg1, &op) || !number(arg2, &count) || op > INT32_MAX || op < INT32_MIN ||
            count > INT32_MAX || count < INT32_MIN) {
          bad("tape operation \"" + arg1 + "\" count \"" + arg2 + "\" are no numbers");
          continue;
        }
        if (letter == 'i') {
          // The extended operations: cache on and off, retension, erase, end of data, and
          // back space to the beginning of a file.
          static constexpr int kExtended[] = {MTNOP, MTNOP, MTRETEN, MTERASE, MTEOM, MTBSFM};
          if (op < 0 || op >= 6) {
            bad("extended tape operation " + arg1 + " is not supported");
            continue;
          }
          op = kExtended[op];
        }
        TapeError e = drive_->Operation(static_cast<int>(op), static_cast<int32_t>(count));
        e.ok() ? ReplyNumber(static_cast<uint64_t>(count)) : ReplyError(e.err, e.text);
        continue;
      }
      case 'S': {
        // The struct is sent as it lies in memory, so the client needs the same mtget layout to
        // read it. No argument line is read; a newline sent after S is skipped at the top of the
        // loop.
        struct mtget status;
        TapeError e = drive_->Status(&status);
        if (!e.ok()) {
          ReplyError(e.err, e.text);
        } else if (ReplyNumber(sizeof status)) {
          WriteAll(&status, sizeof status);
        }
        continue;
      }
      case 's': {
        // One field of the status, named by the letter that follows.
        char field = 0;
        if (!Fill(reinterpret_cast<uint8_t*>(&field), 1)) {
          result = 1;
          break;
        }
        struct mtget status;
        TapeError e = drive_->Status(&status);
        if (!e.ok()) {
          ReplyError(e.err, e.text);
          continue;
        }
        long value = 0;
        // A break in here leaves only this inner switch and goes on to the answer; the continue
        // under default skips that answer.
        switch (field) {
          case 'T':
            value = status.mt_type;
            break;
          case 'D':
            value = status.mt_dsreg;
            break;
          case 'E':
            value = status.mt_erreg;
            break;
          case 'R':
            value = status.mt_resid;
            break;
          case 'F':
            value = status.mt_fileno;
            break;
          case 'B':
            value = status.mt_blkno;
            break;
          case 'f':
            value = 0;
            break;
          case 'b':
            value = 128;
            break;
          default:
            bad(std::string("status field '") + field + "' is not known");
            continue;
        }
        // ReplyNumber takes an unsigned number, but a field of -1 has to go out as A-1.
        char text[32];
        int len = std::snprintf(text, sizeof text, "A%ld\n", value);
        WriteAll(text, static_cast<size_t>(len));
        continue;
      }
      default: {
        // The rest of the line is no request.
        if (!argument(&arg1)) {
          result = 0;
          break;
        }
        bad(std::string("unknown request '") + (letter >= ' ' && letter < 0x7F ? letter : '?') +
            "'");
        continue;
      }
    }
    // Reached by a break: the input ended inside a request, or the request cannot be read.
    if (result == 0 && inputEnded_) result = 1;
    break;
  }
  // Each way out of the loop comes through here, so an open device is closed even when the client
  // is gone. No request is left to carry the result of this Close.
  if (drive_->isOpen()) (void)drive_->Close();
  // A failed output outranks the other results, even where it was the last answer that failed.
  return outputFailed_ ? 2 : result;
}

}  // namespace rmtserver
