/*
 * Reports work on the current thread to the activity monitor as a job, from the scope's
 * construction until its destruction.
 */
#include "sync/core/work/activity_scope.h"

#include "sync/core/work/job_activity_monitor.h"

namespace {

constexpr Worker::Job::Activity kFileAttributesActivity = 11;

}  // namespace

ActivityScope::ActivityScope(Activity kind, const std::shared_ptr<JobActivityMonitor>& monitor,
                             const std::string& description, bool start)
    : describe_([description] { return description; }) {
    SetActivity(kind, monitor);
    // Without a monitor or an activity kind, the job is neither announced nor run.
    if (GetActivity() == kJobActivityNone || !monitor) return;
    NotifyQueued();
    if (start) Worker::RunJob(*this);
}

ActivityScope::~ActivityScope() {
    ClearActivity();
}

std::string ActivityScope::GetDescription() const {
    return describe_ ? describe_() : std::string();
}

FileAttributesActivityScope::FileAttributesActivityScope(
    const std::shared_ptr<JobActivityMonitor>& monitor, const std::string& path,
    const std::string& verb)
    : ActivityScope(kFileAttributesActivity, monitor, path, true), verb_(verb) {}

std::string FileAttributesActivityScope::GetDescription() const {
    std::string text = ActivityScope::GetDescription();
    // Mode 1 means the list is being written: verb "Set" and path "/a/b" give "Set ACL on /a/b".
    if (mode_.load() != 1) return text;
    return std::string(verb_).append(" ACL on ").append(text);
}
