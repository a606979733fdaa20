#include "sync/core/add_folder_params.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One request of a caller: the parameters it had ("link", "secret"; nullopt
// where missing) under that caller's rule, and where the folder's key must
// come from. Each row is an input a caller's own check accepted or refused
// before the rule was shared.
struct FolderSourceCase {
    const char* name;
    LinkInSecret rule;
    std::optional<std::string> link;
    std::optional<std::string> secret;
    std::string want_link;
    std::string want_secret;
    bool want_managed;
};

TEST(AddFolderParamsSource, EachCallersRuleTable) {
    const std::string kWebLink = "https://link.example/#f=A&k=B";
    const std::string kAppLink = "pnsync://A4B/?f=x";
    const std::string kSecret = "AYQZHBKQ3AM6NE5VXJNSEU3ZXGBZUCWKL";
    const FolderSourceCase cases[] = {
        // The command form: the parameter's name decides, never the text.
        {"command link", LinkInSecret::kNever, kWebLink, std::nullopt, kWebLink, "", false},
        {"command secret", LinkInSecret::kNever, std::nullopt, kSecret, "", kSecret, false},
        {"command http secret stays secret", LinkInSecret::kNever, std::nullopt, kWebLink, "",
         kWebLink, false},
        {"command link before secret", LinkInSecret::kNever, kWebLink, kSecret, kWebLink, "",
         false},
        {"command empty link", LinkInSecret::kNever, std::string(), std::nullopt, "", "", false},
        {"command neither", LinkInSecret::kNever, std::nullopt, std::nullopt, "", "", true},
        // The web UI: "http" alone, in that letter case.
        {"page https", LinkInSecret::kHttp, std::nullopt, kWebLink, kWebLink, "", false},
        {"page bare http", LinkInSecret::kHttp, std::nullopt, "http", "http", "", false},
        {"page app scheme is a secret", LinkInSecret::kHttp, std::nullopt, kAppLink, "", kAppLink,
         false},
        {"page short text", LinkInSecret::kHttp, std::nullopt, "htt", "", "htt", false},
        {"page upper case", LinkInSecret::kHttp, std::nullopt, "HTTPS://x", "", "HTTPS://x", false},
        {"page http later", LinkInSecret::kHttp, std::nullopt, "Ahttp", "", "Ahttp", false},
        {"page secret", LinkInSecret::kHttp, std::nullopt, kSecret, "", kSecret, false},
        {"page empty secret", LinkInSecret::kHttp, std::nullopt, std::string(), "", "", false},
        {"page missing", LinkInSecret::kHttp, std::nullopt, std::nullopt, "", "", true},
        // The REST form: "http" or the application's own scheme.
        {"rest https", LinkInSecret::kHttpOrAppScheme, std::nullopt, kWebLink, kWebLink, "", false},
        {"rest app scheme", LinkInSecret::kHttpOrAppScheme, std::nullopt, kAppLink, kAppLink, "",
         false},
        {"rest bare scheme name", LinkInSecret::kHttpOrAppScheme, std::nullopt, "pnsync", "pnsync",
         "", false},
        {"rest short scheme", LinkInSecret::kHttpOrAppScheme, std::nullopt, "pnsyn", "", "pnsyn",
         false},
        {"rest http later", LinkInSecret::kHttpOrAppScheme, std::nullopt, "x https://y", "",
         "x https://y", false},
        {"rest secret", LinkInSecret::kHttpOrAppScheme, std::nullopt, kSecret, "", kSecret, false},
        {"rest empty secret", LinkInSecret::kHttpOrAppScheme, std::nullopt, std::string(), "", "",
         false},
        {"rest missing", LinkInSecret::kHttpOrAppScheme, std::nullopt, std::nullopt, "", "", true},
    };
    for (const FolderSourceCase& row : cases) {
        SCOPED_TRACE(row.name);
        AddFolderParams add;
        // What an earlier call left must not leak into this request.
        add.link = "stale link";
        add.secret = "stale secret";
        add.managed = !row.want_managed;
        SetFolderSource(add, row.link ? &*row.link : nullptr, row.secret ? &*row.secret : nullptr,
                        row.rule);
        EXPECT_EQ(add.link, row.want_link);
        EXPECT_EQ(add.secret, row.want_secret);
        EXPECT_EQ(add.managed, row.want_managed);
        if (row.secret && row.link == std::nullopt) {
            EXPECT_EQ(SecretTextIsLink(*row.secret, row.rule), !row.want_link.empty());
        }
    }
}

}  // namespace
