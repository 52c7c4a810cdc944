/* output_set.h - a run's output files, made visible all at once or not at all.
 *
 * A run writes a set of files that describe each other (the summary lists
 * the pictures, the report shows them, the trace holds what both count), so
 * a reader must never see half a set, or files of two runs mixed. An
 * OutputSet therefore
 *
 *   - locks the output directory (an exclusive lock on ".NAME.lock" beside
 *     it) for as long as it lives; a second run into the same directory
 *     waits until the first has finished (or, with wait = false, refuses);
 *   - stages every file in a fresh directory ".NAME.new-XXXXXXXX" beside the
 *     target, made exclusively (it did not exist before), with each file in
 *     it created exclusively too, so nothing planted there in advance (a
 *     symbolic link, say) is ever followed or overwritten;
 *   - on Commit, swaps the staging directory into place in one step (Linux)
 *     or two renames (Windows), keeping the earlier set until the swap, then
 *     removes the earlier set: files of an earlier run that this run did not
 *     write are gone, never left to describe another run;
 *   - on any failure (a write, a full disk, the swap) leaves the earlier set
 *     as it was and removes the staging directory.
 *
 * An existing target is only ever replaced when all it holds are files the
 * caller recognises as its own outputs (OutputOptions::isOutputName), so a
 * mistyped --out never swallows a directory of other work.
 *
 *   gauge_output::OutputOptions options;
 *   options.isOutputName = [](const std::string& name) { return name.ends_with(".png"); };
 *   auto set = gauge_output::OutputSet::Open("out", options, &error);   // null: error says why
 *   gauge_output::StreamedFile& trace = set->Stream("trace.jsonl");     // written as the run goes
 *   trace.Write(line);
 *   set->WriteFile("summary.json", text);                               // whole files
 *   if (!set->Commit(&error)) ...                                       // out/ as it was
 *
 * One thread uses an OutputSet. The caller owns it; destroying it without a
 * successful Commit removes the staging directory, and destroying it in any
 * case releases the lock. Part of gauge_host_output; every error is one
 * line starting with the target as the caller named it.
 */
#ifndef GAUGE_HOST_OUTPUT_OUTPUT_SET_H
#define GAUGE_HOST_OUTPUT_OUTPUT_SET_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gauge_output {

struct OutputOptions {
  /* True for a file name the caller writes into its output directories. An
   * existing target holding anything else (or any directory or link) is
   * refused. Null: only an empty or missing target is accepted. */
  std::function<bool(const std::string& name)> isOutputName;
  /* When another set holds the lock: true waits for it, false refuses. */
  bool wait = true;
  /* Called once, before waiting for another set's lock (to tell the user). */
  std::function<void()> onWait;
  /* Tests only: writes fail as on a full disk once this many bytes have been
   * written into the set (0: never). */
  uint64_t failAfterBytes = 0;
};

class OutputSet;

/* One file of the set written piece by piece as the run goes (the trace), so
 * that it never has to be held in memory. Buffered; the buffer goes to the
 * file whenever it fills. Owned by its OutputSet. */
class StreamedFile {
 public:
  ~StreamedFile();
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;
  /* False once anything written to this file (or the set) failed; later
   * writes are dropped. */
  bool Write(std::string_view bytes);
  bool ok() const;

 private:
  friend class OutputSet;
  StreamedFile(OutputSet* set, std::string name, int fd);
  bool Drain();
  bool Close();

  OutputSet* set_;
  std::string name_;
  int fd_;
  std::string buffer_;
};

class OutputSet {
 public:
  /* Locks target (a directory path, made with its parents if missing; a
   * symbolic link to a directory stands for that directory), checks that it
   * may be replaced, and makes the staging directory. Null with *error when
   * any of that fails. */
  static std::unique_ptr<OutputSet> Open(const std::string& target, OutputOptions options, std::string* error);
  ~OutputSet();
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  /* A new streamed file of the set. name is a plain file name (no
   * directory part); a bad or repeated name, or a file that cannot be
   * created, fails the set (see error()) and the file drops what it is given. */
  StreamedFile& Stream(const std::string& name);
  /* A whole file of the set, written now. False (and the set failed) when
   * the name is bad or repeated or the write fails. */
  bool WriteFile(const std::string& name, std::span<const uint8_t> bytes);
  bool WriteFile(const std::string& name, std::string_view text);

  /* The first failure of the set, "" while there is none. */
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  /* The files written so far, in order. */
  const std::vector<std::string>& names() const { return names_; }
  /* The staging directory (for tests and messages). */
  const std::filesystem::path& staging() const { return staging_; }

  /* Closes every streamed file and swaps the set into place. False with
   * *error (the set's first failure when it had one) when the set could not
   * be put in place; the earlier outputs are then as they were. Once only. */
  bool Commit(std::string* error);

 private:
  friend class StreamedFile;
  OutputSet() = default;
  bool Fail(const std::string& what);
  /* True when the target is missing or holds only output files (checked at Open and again before the swap). */
  bool CheckReplaceable(std::string* reason) const;
  bool Claim(const std::string& name);
  int Create(const std::string& name);
  bool WriteAll(int fd, const std::string& name, const uint8_t* bytes, size_t size);
  void Discard();

  std::string shown_;            /* the target as the caller named it, for messages */
  std::filesystem::path target_; /* absolute */
  std::filesystem::path staging_;
  OutputOptions options_;
  std::string error_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<StreamedFile>> streams_;
  uint64_t written_ = 0;
  bool committed_ = false;
  struct Lock;
  std::unique_ptr<Lock> lock_;
};

}  // namespace gauge_output

#endif
