// Job records: their text, the journal directory, and one job's recorder.
#include "jobs/job_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/state_layout.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace vantorel {

namespace {

// Written into every record and compared on decoding, which accepts this number alone: once it is
// changed, records already on disk no longer decode.
constexpr int64_t kFormat = 1;
constexpr std::string_view kRecordSuffix = ".json";
// Added after the whole name, so "123.json" becomes "123.json.unreadable"; that no longer ends in
// ".json", and list() passes it over.
constexpr std::string_view kUnreadableSuffix = ".unreadable";

// Null stands for "there was no file" and an empty string for "the file was empty". bytesMember
// relies on the difference, so the two must not be merged.
void writeBytes(json::Writer& w, const std::optional<std::string>& bytes) {
  if (bytes) {
    w.string(base64Encode(*bytes));
  } else {
    w.null();
  }
}

Error recordError(const std::string& what) { return Error("job record: " + what); }

// A null counts as absent. With required set, both are errors, but an empty string that is present
// still passes.
Result<std::string> textMember(const json::Value& object, const char* key, bool required) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return fail(recordError(std::string("missing \"") + key + "\""));
    return std::string();
  }
  if (!it->is_string()) return fail(recordError(std::string("\"") + key + "\" is not a string"));
  return it->get<std::string>();
}

// A member holding a file's bytes: nothing (null or absent) or base64.
Result<std::optional<std::string>> bytesMember(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  // An absent member reads as "there was no file", the same as an explicit null, and is not an
  // error.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(recordError(std::string("\"") + key + "\" is not a string"));
  auto bytes = base64Decode(it->get_ref<const std::string&>());
  if (!bytes) return fail(recordError(std::string("\"") + key + "\" is not base64"));
  return std::optional<std::string>(std::move(*bytes));
}

// A site file's name is one name in the sites directory, never a way out of it.
bool plainName(std::string_view name) {
  // Refusing every slash covers "../x" and "/etc/x" alike. A NUL is refused because a C call would
  // take the name as ending there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool recordName(std::string_view name) {
  // The size test comes first, so front() never sees an empty name. A bare ".json" and names with
  // a leading dot are not records.
  return name.size() > kRecordSuffix.size() && name.ends_with(kRecordSuffix) && name.front() != '.';
}

}  // namespace

// Members that are unset, empty or false are left out, and decodeJobRecord gives an absent member
// that same default. A new member needs handling in both functions to survive a write and a read.
std::string encodeJobRecord(const JobRecord& record) {
  json::Writer w;
  w.beginObject();
  w.key("format").integer(kFormat);
  w.key("jobId").string(record.jobId);
  w.key("jobType").string(record.jobType);
  if (record.appInstanceId) {
    w.key("appInstanceId").string(*record.appInstanceId);
    // Written even when there is no previous file, as null, which marks a first install.
    w.key("previousCompose");
    writeBytes(w, record.previousCompose);
  }
  if (!record.sites.empty()) {
    w.key("sites").beginArray();
    for (const SiteRecord& site : record.sites) {
      w.beginObject();
      w.key("name").string(site.name);
      w.key("previous");
      writeBytes(w, site.previous);
      w.endObject();
    }
    w.endArray();
  }
  if (record.result) w.key("result").string(*record.result);
  if (record.rollbackUnfinished) w.key("rollbackUnfinished").boolean(true);
  if (record.resultAnswered) w.key("resultAnswered").boolean(true);
  w.endObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

Result<JobRecord> decodeJobRecord(std::string_view text) {
  auto doc = json::parseOnly(text);
  if (!doc) return fail(Error::wrap("job record: ", doc.error()));
  if (!doc->is_object()) return fail(recordError("not an object"));
  const auto format = doc->find("format");
  // The kind is tested before the value is fetched, since get on a text would throw. A 1.0 is
  // refused too, because it parses as a floating number.
  if (format == doc->end() || !format->is_number_integer() || format->get<int64_t>() != kFormat) {
    return fail(recordError("unknown format"));
  }
  JobRecord record;
  auto id = textMember(*doc, "jobId", true);
  if (!id) return fail(id.error());
  record.jobId = std::move(*id);
  auto type = textMember(*doc, "jobType", true);
  if (!type) return fail(type.error());
  record.jobType = std::move(*type);
  // previousCompose is read only together with an application id; without one it is ignored,
  // mirroring the encoder.
  if (doc->contains("appInstanceId") && !(*doc)["appInstanceId"].is_null()) {
    auto app = textMember(*doc, "appInstanceId", true);
    if (!app) return fail(app.error());
    record.appInstanceId = std::move(*app);
    auto previous = bytesMember(*doc, "previousCompose");
    if (!previous) return fail(previous.error());
    record.previousCompose = std::move(*previous);
  }
  if (const auto sites = doc->find("sites"); sites != doc->end() && !sites->is_null()) {
    if (!sites->is_array()) return fail(recordError("\"sites\" is not a list"));
    for (const auto& site : *sites) {
      if (!site.is_object()) return fail(recordError("a site is not an object"));
      auto name = textMember(site, "name", true);
      if (!name) return fail(name.error());
      // Names are checked here, on reading; the encoder writes them as given. One bad name fails
      // the whole record, so no partial list of sites is returned.
      if (!plainName(*name)) return fail(recordError("invalid site file name " + quote(*name)));
      auto previous = bytesMember(site, "previous");
      if (!previous) return fail(previous.error());
      record.sites.push_back(SiteRecord{std::move(*name), std::move(*previous)});
    }
  }
  if (doc->contains("result") && !(*doc)["result"].is_null()) {
    auto result = textMember(*doc, "result", true);
    if (!result) return fail(result.error());
    record.result = std::move(*result);
  }
  // Each pair holds a pointer to the flag, so copying the pair into the loop variable still sets
  // the member of record. Absent or null leaves it false.
  for (auto [key, flag] : {std::pair{"rollbackUnfinished", &record.rollbackUnfinished},
                           std::pair{"resultAnswered", &record.resultAnswered}}) {
    const auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_boolean()) return fail(recordError(std::string("\"") + key + "\" is not a boolean"));
    *flag = it->get<bool>();
  }
  return record;
}

std::string JobJournal::newName() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  static uint64_t last = 0;
  uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  // Two records within one tick of the clock (or a clock set back) still get distinct names.
  ns = std::max(ns, last + 1);
  last = ns;
  char name[32];
  // Twenty digits hold the largest uint64_t, and the zero padding makes byte order equal numeric
  // order, which the sort in list() depends on.
  std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(ns));
  return std::string(name) + std::string(kRecordSuffix);
}

std::string JobJournal::path(const std::string& name) const {
  return StateLayout(stateDir_).path(StateLayout::jobRecord(name));
}

Status JobJournal::write(const std::string& name, const JobRecord& record) const {
  const StateLayout layout(stateDir_);
  // Opened without creating first, so that the extra flush of the state directory is paid only
  // when the jobs directory is new.
  auto dir = layout.openDir(StateLayout::jobsDir());
  if (!dir && dir.error().is(ErrorCode::NotFound)) {
    // Made on the first job that changes anything, and flushed into the state directory so that
    // the record written below it survives a power cut with it.
    dir = layout.openDir(StateLayout::jobsDir(), true, StateLayout::kJobsDirMode);
    if (dir) {
      auto root = layout.openDir("");
      if (root && fsync(root->fd.get()) != 0) return fail(pathError("sync", root->path, errno));
    }
  }
  // Catches both a first open that failed for a reason other than NotFound and a failed creation.
  if (!dir) return fail(dir.error());
  ReplaceOptions options;
  options.temporary = TemporaryName::Unique;
  options.syncDirectory = true;
  return replaceFileAt(dir->fd.get(), name, path(name), encodeJobRecord(record), StateLayout::kJobRecordMode, options);
}

Result<JobRecord> JobJournal::read(const std::string& name) const {
  auto dir = StateLayout(stateDir_).openDir(StateLayout::jobsDir());
  if (!dir) return fail(dir.error());
  auto text = readRegularFileAt(dir->fd.get(), name, path(name));
  if (!text) return fail(text.error());
  return decodeJobRecord(*text);
}

Status JobJournal::remove(const std::string& name) const {
  auto dir = StateLayout(stateDir_).openDir(StateLayout::jobsDir());
  if (!dir) return fail(dir.error());
  if (unlinkat(dir->fd.get(), name.c_str(), 0) != 0) {
    // Nothing was unlinked, so there is nothing to flush either.
    if (errno == ENOENT) return {};
    return fail(pathError("remove", path(name), errno));
  }
  // An error here means the name is already gone, but its removal may not outlast a power cut.
  if (fsync(dir->fd.get()) != 0) return fail(pathError("sync", dir->path, errno));
  return {};
}

Status JobJournal::setAside(const std::string& name) const {
  auto dir = StateLayout(stateDir_).openDir(StateLayout::jobsDir());
  if (!dir) return fail(dir.error());
  const std::string aside = name + std::string(kUnreadableSuffix);
  // Both names are resolved in the same open directory, so the record moves in one step. An
  // earlier file of the new name would be replaced.
  if (renameat(dir->fd.get(), name.c_str(), dir->fd.get(), aside.c_str()) != 0) {
    return fail(pathError("rename", path(name), errno));
  }
  (void)fsync(dir->fd.get());
  return {};
}

Result<std::vector<std::string>> JobJournal::list() const {
  std::vector<std::string> names;
  auto dir = StateLayout(stateDir_).openDir(StateLayout::jobsDir());
  if (!dir) {
    if (dir.error().is(ErrorCode::NotFound)) return names;
    return fail(dir.error());
  }
  // The stream takes a descriptor of its own, so the opened directory and the listing close apart.
  UniqueFd fd(dup(dir->fd.get()));
  // If fdopendir fails it has not taken the descriptor, and fd still closes it; hence the release
  // only after the check below. If dup fails, errno still carries its reason.
  UniqueDir listing(fd.valid() ? fdopendir(fd.get()) : nullptr);
  if (!listing) return fail(pathError("open", dir->path, errno));
  (void)fd.release();  // the stream owns it now
  while (const dirent* e = readdir(listing.get())) {
    if (recordName(e->d_name)) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The journal is borrowed, not owned, and must outlive the recorder. Nothing reaches the disk
// here.
JobRecorder::JobRecorder(const JobJournal* journal, std::string jobId, std::string jobType) : journal_(journal) {
  record_.jobId = std::move(jobId);
  record_.jobType = std::move(jobType);
}

Status JobRecorder::save() {
  // Set before the write, so a job whose first save failed still counts as started, as does one
  // without a journal.
  started_ = true;
  if (journal_ == nullptr) return {};
  // The name is chosen once and kept, so later saves replace the same file instead of adding
  // another.
  if (name_.empty()) name_ = JobJournal::newName();
  return journal_->write(name_, record_);
}

Status JobRecorder::recordCompose(const std::string& appInstanceId, std::optional<std::string> previous) {
  record_.appInstanceId = appInstanceId;
  record_.previousCompose = std::move(previous);
  return save();
}

Status JobRecorder::recordSites(std::span<const FileBackup> sites) {
  for (const FileBackup& site : sites) {
    // An existing but empty file is stored as empty bytes, a missing one as nothing; a rollback
    // can then tell restoring from deleting.
    record_.sites.push_back(
        SiteRecord{site.name(), site.existed() ? std::optional<std::string>(site.bytes()) : std::nullopt});
  }
  return save();
}

Status JobRecorder::recordResult(std::string envelope) {
  // A job that recorded nothing gets no record just for its result; the envelope is dropped and
  // the call succeeds.
  if (!started_) return {};
  record_.result = std::move(envelope);
  return save();
}

Status JobRecorder::answered() {
  // Without a journal or a name there is no file to mark, and remove() then does nothing and
  // succeeds.
  if (!record_.rollbackUnfinished || journal_ == nullptr || name_.empty()) return remove();
  record_.resultAnswered = true;
  // The caller gets the save's error even when the removal works, because the record needed to
  // finish the rollback has been given up.
  if (auto s = save(); !s) {
    (void)remove();
    return fail(Error::wrap("the rollback cannot be finished later: ", s.error()));
  }
  return {};
}

Status JobRecorder::remove() {
  // Only the file goes: name_, started_ and the record in memory stay, so a later save would write
  // it again under the same name.
  if (journal_ == nullptr || name_.empty()) return {};
  return journal_->remove(name_);
}

}  // namespace vantorel
