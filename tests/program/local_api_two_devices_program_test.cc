// Two running programs on loopback, driven through their local APIs with
// curl: one joins the other's folder as a selective folder, names the other
// as a known host, sees it among its peers and picks a file to download.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sync/util/base64.h"
#include "sync/util/benc_json.h"
#include "tests/program/two_devices.h"
#include "tests/support/shell_output.h"

namespace {

using program_test::Contains;
using program_test::ReadFile;
using program_test::Shell;
using program_test::WaitFor;

// Takes curl's -i output and returns what follows the first blank line, so a status check and a
// body check can share one answer. "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}" gives "{}". Output without
// a blank line, such as that of a failed request, gives an empty string, and the body checks then
// fail.
std::string TwoDeviceApiBody(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// A file id: the URL-safe Base64 of the rooted path, without padding.
std::string FileId(const std::string& rooted) {
    // The encoder reports the length separately and hands over a buffer to free, so the string is
    // built before the release. "/wanted.bin" has 11 bytes: padded Base64 takes 16 characters
    // ending in one '=', so the id has 15.
    size_t length = 0;
    char* encoded = Base64Encode(rooted.data(), rooted.size(), &length, false, true);
    std::string id(encoded, length);
    free(encoded);
    while (!id.empty() && id.back() == '=') id.pop_back();
    return id;
}

// A device with its local API on a port of its own.
struct ApiDevice {
    program_test::Device device;
    // Stays -1 until SetUp picks a port; Start writes it into the config and Url builds addresses
    // from it, so it must be set before either runs.
    int api_port = -1;
    // Empty until Start has read it from the token page, so Change is only useful after a
    // successful Start.
    std::string token;

    std::string Jar() const { return device.dir + "/cookies"; }
    // The single quotes keep '?' and '&' in the path from being interpreted by the shell, so a
    // path must not contain a single quote itself.
    std::string Url(const std::string& path) const {
        return "'http://127.0.0.1:" + std::to_string(api_port) + path + "'";
    }
    // Sends neither cookie nor token. The -i keeps the status line in the output for the callers'
    // checks, and -m 30 keeps a silent server from blocking the test forever.
    std::string Get(const std::string& path) const {
        return Shell("curl -s -i -m 30 " + Url(path));
    }
    // The data string goes into the command as raw curl options, so it can carry several -d
    // arguments, and a caller must quote whatever the shell would split or expand.
    std::string Change(const std::string& method, const std::string& path,
                       const std::string& data = "") const {
        // A path with a query of its own gets the token appended with '&', any other with '?':
        // "/x?max=1" becomes "/x?max=1&token=...", and "/x" becomes "/x?token=...".
        const char separator = path.find('?') == std::string::npos ? '?' : '&';
        return Shell("curl -s -i -m 30 -b " + Jar() + " -X " + method + " " + data + " " +
                     Url(path + separator + "token=" + token));
    }
    // Starts the program without folders; true once its API answers.
    bool Start() {
        const std::string config = device.dir + "/sync.conf";
        // The stream is a temporary, closed at the end of this statement, so the whole config is
        // on disk before the program is launched.
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                                 "\"listening_port\": "
                              << device.port
                              << ", \"webui\": {\"listen\": \"127.0.0.1:0\"}, "
                                 "\"client_api_enabled\": true, \"client_api_port\": "
                              << api_port << "}";
        device.pid = program_test::LaunchWithConfig(device.dir, config, -1, -1);
        // Each try makes two separate requests: the first must not be a 503, the second must be a
        // 200. An empty reply while nothing listens yet passes the first test but fails the
        // second, so polling goes on.
        if (!WaitFor([&] {
                return !Contains(Get("/api/v2/folders"), "HTTP/1.1 503") &&
                       Contains(Get("/api/v2/folders"), "HTTP/1.1 200");
            }))
            return false;
        // One request supplies both halves of what Change sends: -c stores the session cookie in
        // the jar, and the page holds the token.
        const std::string page = Shell("curl -s -c " + Jar() + " " + Url("/gui/token.html"));
        const std::string open = "<div id='token' style='display:none;'>";
        const size_t at = page.find(open);
        if (at == std::string::npos) return false;
        // The token is the 64 characters right after the opening tag.
        token = page.substr(at + open.size(), 64);
        return true;
    }
};

// Wraps the base fixture's two devices in ApiDevice for the duration of a test. Start records the
// process id in the wrapped device, not in a_ or b_, so the devices are assigned in after creation
// and assigned back before the base class tears down.
class LocalApiTwoDevicesTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        a_api_.device = a_;
        b_api_.device = b_;
        a_api_.api_port = program_test::FreePort();
        // Neither port is in use yet, so the second call could return the same number again; it is
        // repeated until the two differ.
        do b_api_.api_port = program_test::FreePort();
        while (b_api_.api_port == a_api_.api_port);
    }
    void TearDown() override {
        // Must come before the base TearDown, which would otherwise work on devices without the
        // process ids that Start stored.
        a_ = a_api_.device;
        b_ = b_api_.device;
        TwoDevicesTest::TearDown();
    }

    ApiDevice a_api_;
    ApiDevice b_api_;
};

// Reaches the "data" object that the API wraps its results in; null if the body did not parse to a
// dictionary. Callers keep the BencJson in a named variable while they read from the result.
const BencodedDict* Data(BencJson& json) {
    const BencodedDict* dict = json.GetResultDict();
    return dict != nullptr ? dict->GetDict("data") : nullptr;
}

TEST_F(LocalApiTwoDevicesTest, ASelectiveFolderMeetsItsPeerAndDownloadsTheChosenFile) {
    ApiDevice& a = a_api_;
    ApiDevice& b = b_api_;
    // The two files differ in size, so 200000 bytes can later identify a complete other.bin. Both
    // are written before the program starts.
    const std::string wanted = program_test::Bytes(300000, 7);
    std::ofstream(a.device.dir + "/folder/wanted.bin", std::ios::binary) << wanted;
    std::ofstream(a.device.dir + "/folder/other.bin", std::ios::binary)
        << program_test::Bytes(200000, 9);
    ASSERT_TRUE(a.Start()) << a.device.Log();
    ASSERT_TRUE(b.Start()) << b.device.Log();

    // The first device shares its folder with a new secret; the second joins
    // it as a selective folder.
    std::string answer = a.Change("POST", "/api/v2/folders",
                                  "-d path=" + a.device.dir + "/folder -d secret= -d force=true");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    BencJson added(TwoDeviceApiBody(answer).c_str());
    ASSERT_NE(Data(added), nullptr) << answer;
    // The empty secret in the request made the program create one; handing it to the second device
    // is what ties the two folders together.
    const std::string secret = Data(added)->GetText("secretkey");
    const std::string a_fid = Data(added)->GetText("id");
    answer = b.Change("POST", "/api/v2/folders",
                      "-d path=" + b.device.dir + "/folder -d secret=" + secret +
                          " -d selectivesync=true -d force=true");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    BencJson joined(TwoDeviceApiBody(answer).c_str());
    // Each device numbers its folders itself, so requests to the second device use this id and not
    // the first device's.
    const std::string fid = Data(joined)->GetText("id");
    const std::string base = "/api/v2/folders/" + fid;

    // Known hosts: added once, refused the second time, listed, removed by
    // index.
    answer = b.Change("POST", base + "/knownhosts",
                      "-d host=127.0.0.1 -d port=" + std::to_string(a.device.port));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"host\":\"127.0.0.1\",\"id\":0")) << answer;
    answer = b.Change("POST", base + "/knownhosts",
                      "-d host=127.0.0.1 -d port=" + std::to_string(a.device.port));
    // The same host and port again is an error that names the pair, not a silent success.
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"error\":10")) << answer;
    EXPECT_TRUE(
        Contains(TwoDeviceApiBody(answer), "host 127.0.0.1 port " + std::to_string(a.device.port)))
        << answer;
    answer = b.Change("POST", base + "/knownhosts", "-d host=[fe80::1] -d port=7000");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    answer = b.Get(base + "/knownhosts");
    // The bracketed IPv6 address gets id 1, which shows that the refused duplicate used up no
    // index.
    EXPECT_TRUE(
        Contains(TwoDeviceApiBody(answer), "{\"host\":\"[fe80::1]\",\"id\":1,\"port\":7000}"))
        << answer;
    // Both are 404 but with different messages: "abc" is no index at all, while "9" is a number
    // beyond the two entries present.
    for (const auto& [hid, message] : std::vector<std::pair<std::string, std::string>>{
             {"abc", "Folder host not found"}, {"9", "Unable to delete known host:  Not found"}}) {
        answer = b.Change("DELETE", base + "/knownhosts/" + hid);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
        EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"message\":\"" + message + "\""))
            << answer;
    }
    // Removes the IPv6 entry and leaves index 0, the first device's real address, for the meeting
    // below.
    answer = b.Change("DELETE", base + "/knownhosts/1");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 204")) << answer;
    answer = b.Get("/api/v2/folders/999/knownhosts");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;

    // The peers route lists the other device once they met.
    const std::string a_peer = Shell("curl -s " + a.Url("/api/v2/client"));
    BencJson a_client(a_peer.c_str());
    ASSERT_NE(Data(a_client), nullptr) << a_peer;
    const std::string a_id = Data(a_client)->GetText("peerid");
    // Meeting takes time, so the list is polled until the id that the first device reported about
    // itself turns up.
    ASSERT_TRUE(WaitFor([&] { return Contains(b.Get(base + "/peers"), a_id); }))
        << b.Get(base + "/peers") << b.device.Log();
    answer = b.Get(base + "/peers/" + a_id);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    // Met over a direct connection, with its transfer figures.
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"direct\":true")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"isonline\":true")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"downdiff\":")) << answer;
    answer = b.Get(base + "/peers/NOTAPEERATALL");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "Could not find peer by ID.")) << answer;

    // The tree arrives; the chosen file is downloaded, the other is not.
    const std::string wanted_id = FileId("/wanted.bin");
    ASSERT_TRUE(WaitFor([&] {
        return Contains(b.Get(base + "/files/" + wanted_id), "HTTP/1.1 200");
    })) << b.Get(base + "/files");
    answer = b.Get(base + "/files");
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"typeid\":2")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"id\":\"" + wanted_id + "\"")) << answer;
    answer = b.Get(base + "/files?subfolders=maybe");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    // PUT without the download field is refused and names it, whereas the PATCH below, equally
    // empty, is accepted.
    answer = b.Change("PUT", base + "/files/" + wanted_id);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "'download'")) << answer;
    answer = b.Change("PATCH", base + "/files/" + wanted_id);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    answer = b.Change("PUT", base + "/files/" + wanted_id, "-d download=true");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"name\":\"wanted.bin\"")) << answer;
    const std::string arrived = b.device.dir + "/folder/wanted.bin";
    // Compares the whole content, so a file that exists but is only partly written does not end
    // the wait.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(arrived) == wanted; })) << b.device.Log();
    EXPECT_NE(ReadFile(b.device.dir + "/folder/other.bin").size(), 200000u);

    // File ids that name nothing in the tree, ".." among them.
    for (const std::string& rooted :
         {std::string("/../a/folder/wanted.bin"), std::string("/.."), std::string("/nothing")}) {
        // Encoded, the ".." contains no dot or slash in the URL, so it is the decoded path that
        // finds no file. The plain path parameter below gets a 400 instead.
        answer = b.Get(base + "/files/" + FileId(rooted));
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << rooted << answer;
    }
    answer = b.Get(base + "/files?path=../../etc");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    answer = b.Get("/api/v2/folders/12345/files");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;

    // The queue towards the peer is listed (possibly empty once in step).
    answer = b.Get(base + "/peers/" + a_id + "/queue?max=1");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"totalfiles\":")) << answer;
    (void)a_fid;
}

TEST_F(LocalApiTwoDevicesTest, ALinkMadeOnOneDeviceIsParsedAndFollowedAndItsRequestAnswered) {
    ApiDevice& a = a_api_;
    ApiDevice& b = b_api_;
    const std::string content = program_test::Bytes(100000, 3);
    std::ofstream(a.device.dir + "/folder/shared.bin", std::ios::binary) << content;
    ASSERT_TRUE(a.Start()) << a.device.Log();
    ASSERT_TRUE(b.Start()) << b.device.Log();
    // Both users have an identity: a request for access names who asks.
    for (ApiDevice* device : {&a, &b}) {
        // The API ports differ by SetUp, so the user names do too: port 4001 would give
        // "user4001".
        const std::string answer = device->Change(
            "POST", "/api/v2/owner", "-d username=user" + std::to_string(device->api_port));
        ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    }
    std::string answer = a.Change("POST", "/api/v2/folders",
                                  "-d path=" + a.device.dir + "/folder -d secret= -d force=true");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    BencJson added(TwoDeviceApiBody(answer).c_str());
    const std::string a_fid = Data(added)->GetText("id");

    // Malformed link requests are refused by name.
    for (const auto& [data, name] : std::vector<std::pair<std::string, std::string>>{
             {"-d permissions=5 -d timelimit=0", "permissions"},
             {"-d linktype=http -d timelimit=0", "linktype"},
             {"-d askapproval=3 -d timelimit=0", "askapproval"},
             {"", "timelimit"}}) {
        answer = a.Change("POST", "/api/v2/folders/" + a_fid + "/link", data);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << data << answer;
        EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "'" + name + "'")) << data << answer;
    }
    answer = a.Change("POST", "/api/v2/folders/" + a_fid + "/link",
                      "-d permissions=3 -d timelimit=3600 -d askapproval=2");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    BencJson made(TwoDeviceApiBody(answer).c_str());
    const std::string link = Data(made)->GetText("link");
    ASSERT_FALSE(link.empty()) << answer;

    // The other device parses the link, then follows it.
    answer = b.Change("POST", "/api/v2/link/parse", "--data-urlencode 'link=" + link + "'");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    // The name is the last part of the shared path, a's "/folder".
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"name\":\"folder\"")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"expired\":false")) << answer;
    for (const std::string& bad :
         {std::string("nonsense"), std::string("https://link.example/#f=x"), std::string("")}) {
        answer = b.Change("POST", "/api/v2/link/parse", "--data-urlencode 'link=" + bad + "'");
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << bad << answer;
    }
    const std::string joined = b.device.dir + "/joined";
    // The secret field takes the link here, where the other test passed the folder's secret key.
    answer = b.Change("POST", "/api/v2/folders",
                      "-d path=" + joined + " --data-urlencode 'secret=" + link + "'");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    BencJson followed(TwoDeviceApiBody(answer).c_str());
    const std::string b_fid = Data(followed)->GetText("id");
    // Gives the second device the first one's address, so that its request for access has
    // somewhere to go.
    answer = b.Change("POST", "/api/v2/folders/" + b_fid + "/knownhosts",
                      "-d host=127.0.0.1 -d port=" + std::to_string(a.device.port));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;

    // The sharing device sees the request and grants it over PATCH.
    std::string fingerprint;
    // Polls until a request with a usable identity is listed. The count is checked before entry 0
    // is read, and the fingerprint is kept outside the lambda because the PATCH calls below need
    // it.
    ASSERT_TRUE(WaitFor([&] {
        answer = a.Get("/api/v2/folders/" + a_fid + "/accessrequests");
        BencJson listed(TwoDeviceApiBody(answer).c_str());
        const BencodedDict* data = Data(listed);
        const BencodedList* requests = data != nullptr ? data->GetList("requests") : nullptr;
        if (requests == nullptr || requests->GetCount() == 0) return false;
        const BencodedDict* user = requests->GetDictAt(0)->GetDict("user_identity");
        fingerprint = user != nullptr ? user->GetText("fingerprint") : "";
        return !fingerprint.empty();
    })) << a.device.Log()
        << b.device.Log();
    EXPECT_TRUE(Contains(a.Get("/api/v2/accessrequests"), fingerprint));
    const std::string patch = "/api/v2/folders/" + a_fid + "/accessrequests/";
    // The refused attempts come before the grant, while the request is still pending; none of them
    // may use it up, or the final PATCH would fail.
    answer = a.Change("PATCH", patch + fingerprint, "-d status=5");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "'status'")) << answer;
    // "%21%21%21" is "!!!" once decoded, and the error must name the fingerprint rather than the
    // valid status.
    answer = a.Change("PATCH", patch + "%21%21%21", "-d status=3");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "'fingerprint'")) << answer;
    answer = a.Change("PATCH", "/api/v2/folders/999/accessrequests/" + fingerprint, "-d status=3");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
    answer = a.Change("PATCH", patch + fingerprint, "-d status=3");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(Contains(TwoDeviceApiBody(answer), "\"data\":{}")) << answer;

    // The joined folder then syncs.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(joined + "/shared.bin") == content; }))
        << a.device.Log() << b.device.Log();
    // Once granted, the request is gone from the folder's list.
    answer = a.Get("/api/v2/folders/" + a_fid + "/accessrequests");
    EXPECT_FALSE(Contains(TwoDeviceApiBody(answer), fingerprint)) << answer;
}

}  // namespace
