#include "sync/management/agent_reports.h"

#include "sync/transfer/folder_size_stats.h"

bool BuildReportDelta(BencodedDict& last, const BencodedDict& current, BencodedDict& out,
                      const std::set<std::string>& skip) {
    if (last.GetCount() == 0) {
        last.CopyFrom(current);
        out.CopyFrom(current);
        return out.GetCount() > 0;
    }
    for (const auto& [key, value] : current) {
        if (skip.count(key) > 0) continue;
        BencEntity* previous = last.Find(key);
        if (previous != nullptr && previous->GetType() == value.GetType()) {
            if (value.IsDict()) {
                BencodedDict changed;
                if (BuildReportDelta(*previous->AsDict(), *value.AsDict(), changed, {}))
                    out.InsertCopy(key.c_str(), changed);
                continue;
            }
            if (previous->Equals(value)) continue;
            previous->CopyFrom(value);
            out.InsertCopy(key.c_str(), value);
            continue;
        }
        last.Erase(key.c_str());
        last.InsertCopy(key.c_str(), value);
        out.InsertCopy(key.c_str(), value);
    }
    return out.GetCount() > 0;
}

void WriteFolderSizes(BencodedDict& report, const FolderSizeStats& stats) {
    report.SetInt64("total_files_count", stats.GetTotalFolderSize().GetFiles());
    report.SetInt64("total_bytes", static_cast<int64_t>(stats.GetTotalFolderSize().GetSize()));
    report.SetInt64("selected_files_count", stats.GetSelectedSizeOnPeer().GetFiles());
    report.SetInt64("selected_bytes",
                    static_cast<int64_t>(stats.GetSelectedSizeOnPeer().GetSize()));
    report.SetInt64("synced_files_count", stats.GetCurrentSizeOnDisk().GetFiles());
    report.SetInt64("synced_bytes", static_cast<int64_t>(stats.GetCurrentSizeOnDisk().GetSize()));
}
