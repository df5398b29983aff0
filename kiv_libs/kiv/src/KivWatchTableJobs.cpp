// The job statistics watches of the watch table: a job watches the system field group on its GPU
// group, and its pairs' values reach its statistics through the routes.
#include <algorithm>
#include <string>
#include <vector>

#include "kiv_lib/KivLogger.h"
#include "kiv_lib/impl/KivWatchTableImpl.h"

namespace jov {
namespace kiv {

namespace {

constexpr uint32_t kMaxJobGpus = KIV_MAX_NUM_JOB_GPUS;

}  // namespace

// Starts a job in a fixed order: checks, collects the group's job fields plus process start and
// end events, starts the cache manager's job, records the entry, watches the group key and listens
// for the events. Each failure after the entry is recorded undoes it with drop_job, and a listen
// failure also ends the watch.
kiv_status_t KivWatchTableImpl::kiv_job_start_stats(kiv_gpu_group_t group_id, const char* job_id,
                                                    uint64_t update_freq,
                                                    const kiv_gpu_gauges_t& gpu_gauges) {
  if (job_id == nullptr) return KIV_ST_BAD_PARAMETER;
  const std::string id(job_id);
  // job_mutex_ is held for the whole start, so starts, stops and removals never overlap;
  // watch_mutex_ is taken only in short scopes nested inside it.
  std::lock_guard<std::mutex> job_lock(job_mutex_);
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (job_watch_table_.count(id) != 0) return KIV_ST_ALREADY_EXIST;
  }

  if (!group_settings_) return KIV_ST_UNKNOWN_ERROR;
  std::vector<KivFieldKey> fields;
  kiv_status_t status = get_fields_from_group(group_id, JOB_FIELD_ID, fields);
  if (status != KIV_ST_OK) return status;
  // An empty field list is reported as a group without GPUs and returns KIV_ST_NOT_FOUND.
  if (fields.empty()) {
    KIV_LOG(0, "Fail to start job " << id << ". The group " << group_id
                                    << " must contain at least one GPU.");
    return KIV_ST_NOT_FOUND;
  }
  kiv_group_info_t group;
  status = group_settings_->kiv_group_gpu_get_info(group_id, &group);
  if (status != KIV_ST_OK) return status;
  if (group.count > kMaxJobGpus) {
    KIV_LOG(0, "Fail to start job " << id << ". The group " << group_id << " has " << group.count
                                    << " GPUs; a job holds at most " << kMaxJobGpus << ".");
    return KIV_ST_MAX_LIMIT;
  }
  std::vector<KivFieldKey> process_events;
  // Two event keys per GPU: a group of 3 GPUs adds 6 keys after the group's fields, and those same
  // keys become the job's listen list.
  for (uint32_t i = 0; i < group.count; ++i) {
    process_events.push_back(KivFieldKey{group.entity_ids[i], KIV_EVNT_NOTIF_PROCESS_START});
    process_events.push_back(KivFieldKey{group.entity_ids[i], KIV_EVNT_NOTIF_PROCESS_END});
  }
  fields.insert(fields.end(), process_events.begin(), process_events.end());

  kiv_field_group_info_t field_group;
  status = group_settings_->kiv_group_field_get_info(JOB_FIELD_ID, &field_group);
  if (status != KIV_ST_OK) return status;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    auto watch = watch_table_.find(KivFieldGroupKey(group_id, JOB_FIELD_ID));
    // An active watch on the same group and job field key means the key is already taken, so the
    // start is refused before the cache manager is touched.
    if (watch != watch_table_.end() && watch->second.is_watching) return KIV_ST_CONFLICT;
  }

  if (cache_mgr_) {
    status = cache_mgr_->kiv_job_start_stats(id.c_str(), group, field_group, gpu_gauges);
    // When the cache manager is full, one job is stopped to make room and the start is retried
    // once; if no job qualifies, KIV_ST_MAX_LIMIT goes back to the caller.
    if (status == KIV_ST_MAX_LIMIT) {
      if (!stop_orphaned_job(gpu_gauges)) return KIV_ST_MAX_LIMIT;
      status = cache_mgr_->kiv_job_start_stats(id.c_str(), group, field_group, gpu_gauges);
    }
    if (status != KIV_ST_OK) return status;
  }

  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    // The entry takes the current start order and the counter rises afterwards, so a later start
    // always has a greater order for stop_orphaned_job to compare.
    insert_job_locked(id, JobWatchTableEntry{group_id, fields, next_start_order_});
  }
  ++next_start_order_;

  uint64_t serial = 0;
  // The watch serial is stored on the entry below, so stop_job can later end exactly this watch.
  status = watch_fields(group_id, JOB_FIELD_ID, update_freq, 0.0, 0, &serial);
  if (status != KIV_ST_OK) {
    drop_job(id);
    return status;
  }
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    auto job = job_watch_table_.find(id);
    if (job != job_watch_table_.end()) {
      job->second.watch_serial = serial;
      // The source counts the pairs even when it answers a failure.
      job->second.listened = process_events;
    }
  }
  if (notifications_) {
    status = notifications_->set_listen_events(process_events);
    if (status != KIV_ST_OK) {
      unwatch_fields(group_id, JOB_FIELD_ID, &serial);
      drop_job(id);
      return status;
    }
  }
  if (cache_mgr_) cache_mgr_->evict_jobs();
  return KIV_ST_OK;
}

// Frees one job slot: snapshots each job with its start order, finds the newest start per GPU
// group, then walks the jobs oldest first. The first job that is older than another job on its
// group, or whose group is reported gone, is stopped, and only that one. Returns false on an empty
// table or when no job qualifies.
bool KivWatchTableImpl::stop_orphaned_job(const kiv_gpu_gauges_t& gpu_gauge) {
  std::vector<RunningJob> jobs;
  std::map<kiv_gpu_group_t, uint64_t> latest;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    for (const auto& job : job_watch_table_) {
      jobs.push_back(RunningJob{job.second.start_order, job.first, job.second.group_id});
      uint64_t& newest = latest[job.second.group_id];
      newest = std::max(newest, job.second.start_order);
    }
  }
  if (jobs.empty()) return false;
  // Example: A (order 0, group 5), B (order 1, group 5) and C (order 2, group 7) give newest 1 for
  // group 5, so A is stopped; with only B and C, neither is older, and a job is chosen only if its
  // group lookup reports the group gone.
  std::sort(jobs.begin(), jobs.end(),
            [](const RunningJob& a, const RunningJob& b) { return a.start_order < b.start_order; });
  for (const RunningJob& job : jobs) {
    if (job.start_order < latest[job.group_id]) {
      KIV_LOG(1,
              "Stopping job " << job.job_id << ", whose GPU group runs a later job, to make room");
      // Only the entry and the cache statistics go; the group key's watch is left in place.
      return stop_job_stats(job.job_id, gpu_gauge) == KIV_ST_OK;
    }
    kiv_group_info_t group;
    if (group_settings_ &&
        group_settings_->kiv_group_gpu_get_info(job.group_id, &group) == KIV_ST_GROUP_NOT_FOUND) {
      KIV_LOG(1, "Stopping job " << job.job_id << ", whose GPU group was destroyed, to make room");
      // A full stop also ends the job's watch; if that fails, the job is still dropped from the
      // table and the cache statistics.
      if (stop_job(job.job_id, gpu_gauge) == KIV_ST_OK) return true;
      return stop_job_stats(job.job_id, gpu_gauge) == KIV_ST_OK;
    }
  }
  return false;
}

kiv_status_t KivWatchTableImpl::kiv_job_stop_stats(const char* job_id,
                                                   const kiv_gpu_gauges_t& gpu_gauge) {
  if (job_id == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> job_lock(job_mutex_);
  return stop_job(job_id, gpu_gauge);
}

// Reads the job's group and watch serial under the lock, ends that one watch, then stops its
// statistics; an unwatch status other than OK or NOT_FOUND keeps the entry and is returned.
kiv_status_t KivWatchTableImpl::stop_job(const std::string& job_id,
                                         const kiv_gpu_gauges_t& gauges) {
  kiv_gpu_group_t group_id = 0;
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    auto job = job_watch_table_.find(job_id);
    if (job == job_watch_table_.end()) return KIV_ST_NOT_FOUND;
    group_id = job->second.group_id;
    serial = job->second.watch_serial;
  }
  // Only the job's own watch ends. Once that was ended from outside, the group's key may be
  // watched again, by a later job or a user, and that watch stays; a watch already ended leaves
  // nothing to end.
  const kiv_status_t status = unwatch_fields(group_id, JOB_FIELD_ID, &serial);
  if (status != KIV_ST_OK && status != KIV_ST_NOT_FOUND) return status;
  return stop_job_stats(job_id, gauges);
}

// The entry is erased before the cache manager is asked, so it is gone even if that call fails.
kiv_status_t KivWatchTableImpl::stop_job_stats(const std::string& job_id,
                                               const kiv_gpu_gauges_t& gauges) {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    erase_job_locked(job_id);
  }
  return cache_mgr_ ? cache_mgr_->kiv_job_stop_stats(job_id.c_str(), gauges) : KIV_ST_OK;
}

// Unlike stop_job_stats, removes the job from the cache manager instead of stopping its
// statistics; it undoes a failed start and ends kiv_job_remove.
kiv_status_t KivWatchTableImpl::drop_job(const std::string& job_id) {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    erase_job_locked(job_id);
  }
  return cache_mgr_ ? cache_mgr_->kiv_job_remove(job_id.c_str()) : KIV_ST_OK;
}

kiv_status_t KivWatchTableImpl::kiv_job_remove(const char* job_id) {
  if (job_id == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> job_lock(job_mutex_);
  // The stop's status is ignored, so a job already stopped still reaches drop_job.
  stop_job(job_id, kiv_gpu_gauges_t());
  return drop_job(job_id);
}

kiv_status_t KivWatchTableImpl::kiv_job_remove_all() {
  std::lock_guard<std::mutex> job_lock(job_mutex_);
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    for (const auto& job : job_watch_table_) ids.push_back(job.first);
  }
  // Stop failures are ignored; the loop below erases whatever entries remain, such as jobs whose
  // unwatch failed.
  for (const std::string& id : ids) stop_job(id, kiv_gpu_gauges_t());
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    while (!job_watch_table_.empty()) erase_job_locked(job_watch_table_.begin()->first);
  }
  return cache_mgr_ ? cache_mgr_->kiv_job_remove_all() : KIV_ST_OK;
}

}  // namespace kiv
}  // namespace jov
