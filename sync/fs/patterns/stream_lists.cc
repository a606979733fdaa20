/*
 * Supplies the feeds behind two pattern lists and the lookup that turns a matched path into a
 * delay. Stream feeds take their patterns from one constant list of names, from a lone wildcard or
 * from a file whose initial text is built from that same list. The delays feed and its owning list
 * share one map: parsing fills it under pattern positions, and a lookup first matches the path,
 * then reads the map at the position found. The registry at the end builds each feed class without
 * arguments.
 */
#include "sync/fs/patterns/stream_lists.h"

#include <mutex>
#include <utility>
#include <vector>

#include "sync/fs/patterns/sync_ignore_list.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_json.h"
#include "sync/util/files/path_queries.h"

namespace {

const std::vector<std::string>& GetDefaultStreamNames() {
    static const std::vector<std::string> kNames = {"com.apple.metadata:_kMDItemUserTags",
                                                    "com.apple.ResourceFork",
                                                    "com.apple.metadata:kMDItemFinderComment"};
    return kNames;
}

}  // namespace

std::string GetStreamsListTemplate() {
    std::string text =
        "# StreamsList is a UTF-8 encoded .txt file that helps you specify alternate streams,\n"
        "# xattrs and resource forks white list. It supports \"?\" and \"*\" wildcard symbols.\n"
        "#\n"
        "#\n"
        "#\n";
    // Built from the list DefaultsFeed copies, so a fresh file and the built-in feed name the same
    // streams.
    for (const std::string& name : GetDefaultStreamNames()) text += name + "\n";
    return text;
}

StreamWhiteList::StreamWhiteListFeed::StreamWhiteListFeed(const std::string& path)
    : FileFeed(path) {
    SetTypeId(FeedTypeId<StreamWhiteListFeed>());
}

void StreamWhiteList::StreamWhiteListFeed::CreateDefaultFile() {
    WriteFile(GetStreamsListTemplate());
}

StreamWhiteList::AllFeed::AllFeed() {
    SetTypeId(FeedTypeId<AllFeed>());
    texts_.push_back("*");
}

StreamWhiteList::DefaultsFeed::DefaultsFeed() {
    SetTypeId(FeedTypeId<DefaultsFeed>());
    texts_ = GetDefaultStreamNames();
}

CustomDelaysList::DelaysListFeed::DelaysListFeed() {
    SetTypeId(FeedTypeId<DelaysListFeed>());
}

CustomDelaysList::DelaysListFeed::DelaysListFeed(const std::string& path,
                                                 std::shared_ptr<Delays> delays)
    : FileFeed(path), delays_(std::move(delays)) {
    SetTypeId(FeedTypeId<DelaysListFeed>());
}

void CustomDelaysList::DelaysListFeed::CreateDefaultFile() {
    // An empty object is valid input for ParseFile: it yields no patterns and no delays.
    WriteFile("{}");
}

void CustomDelaysList::DelaysListFeed::ParseFile(const char* bytes, size_t length) {
    // Both containers are emptied before parsing, so a file that no longer parses leaves nothing
    // of its earlier content. The map is null in a feed made by the default constructor, as the
    // registry does.
    if (delays_ != nullptr) delays_->clear();
    texts_.clear();
    BencJson json(bytes, length);
    const BencodedDict* top = json.Succeeded() ? json.GetResultDict() : nullptr;
    if (top == nullptr) {
        LogMessage(LOG_SCANNER, "CustomDelaysList: \"%s\" holds no JSON object, no delays apply",
                   file_path_.c_str());
        return;
    }
    for (const auto& [name, value] : *top) {
        texts_.push_back(name);
        uint32_t delay = value.IsInt() ? static_cast<uint32_t>(value.GetInt64()) : 0;
        // The key is the index of the text just added: {"*.log": 30, "*.tmp": 5} gives 0 -> 30 and
        // 1 -> 5. A value that isn't an integer still takes its position, with delay 0, so later
        // keys stay aligned.
        if (delays_ != nullptr) (*delays_)[texts_.size() - 1] = delay;
    }
}

CustomDelaysList::CustomDelaysList() : delays_(std::make_shared<Delays>()) {}

void CustomDelaysList::SetDelaysFile(const std::string& path) {
    // The feed gets the same map GetDelay reads; a separate one would leave every lookup at 0.
    AddFeed(std::make_unique<DelaysListFeed>(NormalizePath(path), delays_));
}

uint32_t CustomDelaysList::GetDelay(const std::string& path) {
    // Held over match and lookup together, because a position only has meaning for the pattern set
    // it was matched against.
    std::lock_guard<std::recursive_mutex> guard(GetLock());
    size_t position = 0;
    if (!Match(path, &position)) return 0;
    auto it = delays_->find(position);
    return it == delays_->end() ? 0 : it->second;
}

PatternList::FeedRegistry MakeFeedRegistry() {
    PatternList::FeedRegistry registry;
    registry.Register([] { return std::make_unique<SyncIgnoreList::DefaultsFeed>(); });
    registry.Register([] { return std::make_unique<SyncIgnoreList::InternalsFeed>(); });
    registry.Register([] { return std::make_unique<SyncIgnoreList::IgnoreListFeed>(); });
    registry.Register([] { return std::make_unique<SyncIgnoreList::PlaceholdersFeed>(); });
    registry.Register([] { return std::make_unique<SyncIgnoreList::ManagementClientFeed>(); });
    registry.Register([] { return std::make_unique<StreamWhiteList::StreamWhiteListFeed>(); });
    registry.Register([] { return std::make_unique<StreamWhiteList::DefaultsFeed>(); });
    registry.Register([] { return std::make_unique<StreamWhiteList::AllFeed>(); });
    registry.Register([] { return std::make_unique<CustomDelaysList::DelaysListFeed>(); });
    return registry;
}
