// Row check of a parity device's tape set: every position's parity against its data blocks.
#include "tapeengine/core/parity_check.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "tapeengine/core/cartridge.h"
#include "tapeengine/core/parity_codec.h"
#include "tapeengine/core/parity_read.h"

namespace tapeengine {
namespace {

// Checks a tape set by opening each path through a storage wrapper that refuses changes,
// collecting the session numbers found on the members that open, and verifying the row positions
// of each session in turn. Damage found on the tapes becomes a line in problems and the run goes
// on, while bad arguments or a failing load or verify call end it with an error status. The
// formatter prints the counts first, then one line per problem.
std::string Num(uint64_t n) { return std::to_string(n); }

// A file opened for reading whatever mode is asked: whatever would change it fails.
class ReadOnlyFile final : public StorageFile {
 public:
  // The base class is initialised before file_, so path() is read while the argument still owns
  // the file.
  explicit ReadOnlyFile(std::unique_ptr<StorageFile> file)
      : StorageFile(file->path()), file_(std::move(file)) {}
  Status WriteAt(uint64_t, std::span<const iovec>) override { return Refused(); }
  Status ReadAt(uint64_t offset, std::span<const iovec> iov) const override {
    return file_->ReadAt(offset, iov);
  }
  Status Sync() override { return Status(); }
  Status Truncate(uint64_t) override { return Refused(); }
  Status Size(uint64_t* size) const override { return file_->Size(size); }
  void StartWriteback(uint64_t, uint64_t) override {}

 private:
  Status Refused() const {
    return Error(OXL_E_IO, path() + " is checked read only and would have to be cut or written");
  }
  std::unique_ptr<StorageFile> file_;
};

class ReadOnlyStorage final : public Storage {
 public:
  explicit ReadOnlyStorage(Storage& base) : base_(base) {}
  Status Open(const std::string& path, OpenMode, std::unique_ptr<StorageFile>* out) override {
    std::unique_ptr<StorageFile> file;
    // The mode asked for is dropped: a caller that wants to write still gets its file, and fails
    // only when it writes or truncates.
    if (Status s = base_.Open(path, OpenMode::kRead, &file); !s.ok()) return s;
    *out = std::make_unique<ReadOnlyFile>(std::move(file));
    return Status();
  }
  Status Exists(const std::string& path, bool* exists) override {
    return base_.Exists(path, exists);
  }
  Status Rename(const std::string& from, const std::string&) override {
    return Error(OXL_E_IO, from + " is checked read only");
  }
  Status Remove(const std::string& path) override {
    return Error(OXL_E_IO, path + " is checked read only");
  }
  Status SyncDir(const std::string&) override { return Status(); }  // nothing is written

 private:
  Storage& base_;
};

}  // namespace

Status CheckParityRows(const std::vector<std::string>& paths, size_t parityUnits,
                       ParityRowsCheck* out, Storage& storage) {
  *out = ParityRowsCheck();
  // parityUnits is bounded first, so the subtraction cannot wrap. With 2 parity units, 4 to 34
  // files pass; with 1, 3 to 33.
  if (parityUnits < 1 || parityUnits > 2 || paths.size() < parityUnits + 2 ||
      paths.size() - parityUnits > kMaxParityData) {
    return Error(OXL_E_INVALID_ARGUMENT, "a RAID " + std::string(parityUnits == 2 ? "6" : "5") +
                                             " row check needs " + Num(parityUnits + 2) + " to " +
                                             Num(kMaxParityData + parityUnits) +
                                             " cartridge files, in member order");
  }
  ParityGeometry g;
  g.members = paths.size();
  g.parityUnits = parityUnits;
  g.stripeBlocks = 1;  // which copy of a parity record stands first does not matter here
  // Declared before the tapes, so it is destroyed after the cartridges opened through it.
  ReadOnlyStorage view(storage);
  std::vector<std::unique_ptr<Cartridge>> tapes(paths.size());
  std::map<uint16_t, bool> sessions;
  for (size_t m = 0; m < paths.size(); ++m) {
    if (Status s = Cartridge::Open(view, paths[m], &tapes[m]); !s.ok()) {
      out->problems.push_back("member " + Num(m) + ": " + s.ToString());
      // The slot stays, empty, because the index is the member number; later steps take null as a
      // member that cannot be read.
      tapes[m].reset();
      continue;
    }
    for (const PartSummary& p : tapes[m]->Parts()) sessions[p.session] = true;
  }
  // Verify needs room for the data and twice the parity: 4 members with 2 parity units take 2 + 4
  // = 6 buffers, which is members + 2.
  RowBuffers buffers(g.members + 2);
  for (const auto& [session, unused] : sessions) {
    std::vector<SessionPart> parts(tapes.size());
    std::vector<Cartridge*> readable(tapes.size());
    for (size_t m = 0; m < tapes.size(); ++m) {
      // readable[m] stays null for a member that did not open and for one without this session.
      if (tapes[m] && tapes[m]->FindPart(session, &parts[m])) readable[m] = tapes[m].get();
      out->parityRecords += parts[m].parity.size();
    }
    // Declared after parts, to which it keeps a pointer, so it goes first at the end of each turn.
    std::unique_ptr<ParityRead> rows;
    if (Status s = ParityRead::Load(g, readable, &parts, session, &rows); !s.ok()) return s;
    for (const ParityRead::Position& p : rows->positions()) {
      ++out->positions;
      std::string problem;
      if (Status s = rows->Verify(p, &buffers, &problem); !s.ok()) return s;
      if (!problem.empty()) {
        out->problems.push_back("session " + Num(session) + " row position " + Num(p.number) +
                                ": " + problem);
      }
    }
  }
  return Status();
}

std::string FormatParityRowsCheck(const ParityRowsCheck& c) {
  std::string text;
  // Two 20-digit counts and the 40 characters of fixed text make 80, so the line fits.
  char line[128];
  std::snprintf(line, sizeof line,
                "%" PRIu64 " row positions, %" PRIu64 " parity records checked\n", c.positions,
                c.parityRecords);
  text += line;
  for (const std::string& p : c.problems) text += "damaged: " + p + "\n";
  return text;
}

}  // namespace tapeengine
