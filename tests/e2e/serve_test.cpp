// `tarvo serve` against a real mosquitto broker and a real tvioctrld --simulate: what a
// subscriber gets is what the simulated PLC holds, writes come back to the PLC and answer on
// their result topic, and a broker that goes away loses no tag's last value.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "harness.h"

namespace e2e {
namespace {

const char kConfig[] = R"({
  "stations": [
    {"name": "LINE", "description": "1라인", "cpu": "Master K-200", "stationNo": 1,
     "blocks": [{"address": "D0100", "words": 8, "periodMs": 100}]}
  ]
})";

const char kScenario[] = R"({
  "stations": [
    {"name": "LINE", "number": 1, "cpu": "K-200",
     "memory": {"D0104": 40, "D0105": 5, "D0106": "AB12"},
     "generators": [{"address": "D0100", "kind": "counter", "periodMs": 100}]}
  ]
})";

const char kTags[] =
    "Count, DLU.LINE, D0100, UINT16\n"
    "Setpoint, DLU.LINE, D0104, SINT16, , rw\n"
    "Fixed, DLU.LINE, D0105, SINT16\n"
    "Name, DLU.LINE, D0106, STRING, 4, rw\n"
    "Broken, DLU.LINE, D0107\n";  // left out, said, and nothing else stops

struct Message {
    std::string topic, payload, correlation;
    bool retained = false;
};

// A subscriber to everything under a prefix, as a SCADA system would be (MQTT 5).
class Subscriber {
public:
    Subscriber(int port, const std::string& prefix) {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_message_v5_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* m,
                                                 const mosquitto_property* props) {
            Message msg{m->topic,
                        std::string(static_cast<char*>(m->payload), m->payloadlen),
                        {},
                        m->retain};
            void* corr = nullptr;
            std::uint16_t n = 0;
            if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &corr, &n,
                                               false)) {
                msg.correlation.assign(static_cast<char*>(corr), n);
                std::free(corr);
            }
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mu_);
            s->all_.push_back(msg);
        });
        const std::string topic = prefix + "/#";
        mosquitto_connect_v5_callback_set(
            m_, [](mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
                if (rc == 0)
                    mosquitto_subscribe_v5(
                        m, nullptr, static_cast<Subscriber*>(self)->topic_.c_str(), 1, 0, nullptr);
            });
        topic_ = topic;
        mosquitto_connect_async(m_, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_);
    }
    ~Subscriber() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    void Publish(const std::string& topic, const std::string& payload, const std::string& corr = {},
                 bool retain = false) {
        mosquitto_property* props = nullptr;
        if (!corr.empty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, corr.data(),
                                          corr.size());
        mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain, props);
        mosquitto_property_free_all(&props);
    }
    // The latest message on a topic that satisfies `pred`, waiting for it.
    bool Await(const std::string& topic, const std::function<bool(const Message&)>& pred,
               Message* out = nullptr, int ms = 15000) {
        return WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mu_);
                for (auto it = all_.rbegin(); it != all_.rend(); ++it)
                    if (it->topic == topic && pred(*it)) {
                        if (out) *out = *it;
                        return true;
                    }
                return false;
            },
            ms);
    }
    bool AwaitPayload(const std::string& topic, const std::string& fragment,
                      Message* out = nullptr) {
        return Await(
            topic, [&](const Message& m) { return m.payload.find(fragment) != std::string::npos; },
            out);
    }
    std::string Dump() {
        std::lock_guard<std::mutex> lock(mu_);
        std::string s;
        for (auto& m : all_) s += m.topic + " " + m.payload + "\n";
        return s;
    }

private:
    mosquitto* m_;
    std::string topic_;
    std::mutex mu_;
    std::vector<Message> all_;
};

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QX_DEVICE_DIR", dir_.Path().c_str(), 1);
        std::string error;
        ASSERT_TRUE(MakeConfig(kConfig, dir_ / "plant.cfg", error)) << error;
        ASSERT_TRUE(WriteFile(dir_ / "plant.tags", kTags));
        ASSERT_TRUE(service_.Start(dir_.Path(), kScenario, error, {"--journal", dir_ / "journal"}))
            << error;
        port_ = FreePort();
        prefix_ = "test/" + std::to_string(::getpid());
        StartBroker();
    }
    void TearDown() override {
        if (serve_ > 0) ::kill(serve_, SIGKILL), WaitProgram(serve_, 5000);
        StopBroker(SIGKILL);
    }
    void StartBroker() {
        ASSERT_TRUE(WriteFile(dir_ / "mosquitto.conf", "listener " + std::to_string(port_) +
                                                           " 127.0.0.1\nallow_anonymous true\n"));
        broker_ = StartProgram({"/usr/sbin/mosquitto", "-c", dir_ / "mosquitto.conf"},
                               dir_ / "mosquitto.out", dir_ / "mosquitto.err");
        ASSERT_TRUE(WaitFor([&] {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
            return up;
        })) << ReadFile(dir_ / "mosquitto.err");
    }
    void StopBroker(int sig) {
        if (broker_ > 0) ::kill(broker_, sig), WaitProgram(broker_, 5000);
        broker_ = -1;
    }
    void StartServe(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {
            BinDir() + "/tarvo", "serve",    dir_ / "plant.cfg",
            dir_ / "plant.tags", "--broker", "mqtt://127.0.0.1:" + std::to_string(port_),
            "--prefix",          prefix_,    "--http",
            "127.0.0.1:0",       "--stats",  "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        serve_ = StartProgram(argv, dir_ / "serve.out", dir_ / "serve.err");
    }
    std::string Log() { return ReadFile(dir_ / "serve.out") + ReadFile(dir_ / "serve.err"); }
    std::string Tag(const std::string& name) { return prefix_ + "/tags/" + name; }

    TempDir dir_;
    Service service_;
    int port_ = 0;
    pid_t broker_ = -1, serve_ = -1;
    std::string prefix_;
};

TEST_F(Serve, PublishesThePlcsValuesTakesWritesAndSurvivesTheBroker) {
    Subscriber sub(port_, prefix_);
    StartServe({"--writes"});
    // Birth, values as the PLC holds them, the station's status.
    EXPECT_TRUE(sub.AwaitPayload(prefix_ + "/status", "online")) << Log();
    EXPECT_TRUE(sub.AwaitPayload(Tag("Fixed"), "{\"value\":5,\"quality\":\"good\",\"time\":\"20"))
        << sub.Dump();
    EXPECT_TRUE(sub.AwaitPayload(Tag("Setpoint"), "\"value\":40,"));
    EXPECT_TRUE(sub.AwaitPayload(Tag("Name"), "\"value\":\"AB12\""));
    EXPECT_TRUE(sub.AwaitPayload(prefix_ + "/stations/LINE", "\"state\":\"ok\""));
    EXPECT_NE(Log().find("plant.tags: line 5: expected 4 to 6 fields"), std::string::npos) << Log();

    // A write reaches the PLC (its journal) and the result carries the correlation data back.
    sub.Publish(Tag("Setpoint") + "/set", "{\"value\": -321, \"id\": 7}", "req-1");
    Message result;
    ASSERT_TRUE(sub.AwaitPayload(Tag("Setpoint") + "/result", "\"ok\":true", &result))
        << sub.Dump();
    EXPECT_EQ(result.correlation, "req-1");
    EXPECT_NE(result.payload.find("\"id\":7"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(dir_ / "journal").find("\"words\":[65215]") != std::string::npos;
    })) << ReadFile(dir_ / "journal");
    EXPECT_TRUE(sub.AwaitPayload(Tag("Setpoint"), "\"value\":-321,"));

    // Refusals, each with its reason; none of them stops anything.
    const std::pair<std::string, std::string> refused[] = {
        {Tag("Fixed") + "/set", "\"result\":\"not-writable\""},
        {Tag("Nope") + "/set", "\"result\":\"unknown-tag\""},
    };
    for (const auto& [topic, why] : refused) {
        sub.Publish(topic, "1");
        EXPECT_TRUE(sub.AwaitPayload(topic.substr(0, topic.size() - 4) + "/result", why)) << topic;
    }
    sub.Publish(Tag("Setpoint") + "/set", "{\"val\": 1}");
    EXPECT_TRUE(sub.AwaitPayload(Tag("Setpoint") + "/result", "without \\\"value\\\""));
    sub.Publish(Tag("Setpoint") + "/set", "40000");
    EXPECT_TRUE(sub.AwaitPayload(Tag("Setpoint") + "/result", "out of range for SINT16"));

    sub.Publish(Tag("Setpoint") + "/set", std::string("7\0x", 3));
    EXPECT_TRUE(sub.AwaitPayload(Tag("Setpoint") + "/result", "holds a zero byte"));
    // A retained request would be written at every connection: it is left alone.
    sub.Publish(Tag("Setpoint") + "/set", "111", {}, true);

    // The web view answers to this machine's names only (no DNS rebinding).
    const std::string log = Log();
    const int web = std::atoi(log.c_str() + log.find("web view on port ") + 17);
    auto status = [&](const std::string& host) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(web));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer(64, '\0');
        const std::string req =
            "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, req.data(), req.size(), 0) > 0)
            answer.resize(
                std::max<ssize_t>(0, ::recv(fd, answer.data(), answer.size(), MSG_WAITALL)));
        ::close(fd);
        return answer.substr(0, 12);
    };
    EXPECT_EQ(status("127.0.0.1:" + std::to_string(web)), "HTTP/1.1 200");
    EXPECT_EQ(status("evil.example:" + std::to_string(web)), "HTTP/1.1 403");

    // The I/O service goes away and comes back: communication starts again by itself.
    service_.Stop();
    std::string error;
    ASSERT_TRUE(service_.Start(dir_.Path(), kScenario, error, {"--journal", dir_ / "journal"}))
        << error;
    EXPECT_TRUE(WaitFor(
        [&] { return Log().find("communication started again") != std::string::npos; }, 30000))
        << Log();
    sub.Publish(Tag("Setpoint") + "/set", "-321", "after-restart");
    EXPECT_TRUE(sub.Await(Tag("Setpoint") + "/result", [](const Message& m) {
        return m.correlation == "after-restart" &&
               m.payload.find("\"ok\":true") != std::string::npos;
    })) << Log();
    EXPECT_TRUE(WaitFor([&] {  // in the journal of the service's second run
        const std::string j = ReadFile(dir_ / "journal");
        return j.find("\"words\":[65215]", j.rfind("\"start\":true")) != std::string::npos;
    })) << ReadFile(dir_ / "journal");
    EXPECT_TRUE(sub.AwaitPayload(Tag("Setpoint"), "\"value\":-321,"));

    // The broker goes away (retained values with it) and comes back: every tag is there again.
    StopBroker(SIGKILL);
    EXPECT_TRUE(WaitFor([&] {
        return Log().find("the broker connection was lost") != std::string::npos;
    })) << Log();
    StartBroker();
    EXPECT_TRUE(WaitFor([&] { return Log().find("tags sent again") != std::string::npos; }, 30000))
        << Log();
    Subscriber late(port_, prefix_);
    for (const char* name : {"Count", "Setpoint", "Fixed", "Name"})
        EXPECT_TRUE(late.Await(Tag(name), [](const Message& m) { return m.retained; })) << name;
    EXPECT_TRUE(late.AwaitPayload(Tag("Setpoint"), "\"value\":-321,"));
    EXPECT_EQ(ReadFile(dir_ / "journal").find("\"words\":[111]"), std::string::npos);

    // Killed, the broker says so with the last will; stopped, it says so itself.
    ::kill(serve_, SIGKILL);
    WaitProgram(serve_, 5000);
    serve_ = -1;
    EXPECT_TRUE(late.AwaitPayload(prefix_ + "/status", "offline"));
    Subscriber again(port_, prefix_);
    StartServe();
    EXPECT_TRUE(again.AwaitPayload(prefix_ + "/status", "online"));
    again.Publish(Tag("Setpoint") + "/set", "1");
    EXPECT_TRUE(again.AwaitPayload(Tag("Setpoint") + "/result", "\"result\":\"writes-off\""));
    ::kill(serve_, SIGTERM);
    EXPECT_EQ(WaitProgram(serve_, 10000), 0) << Log();
    serve_ = -1;
    EXPECT_TRUE(again.Await(prefix_ + "/status",
                            [](const Message& m) { return m.payload == "offline" && m.retained; }));
}

TEST_F(Serve, SettingsItCannotUseAreNamed) {
    // A web port another program holds, even one that would share it (SO_REUSEPORT).
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(held, 4);
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string heldPort = std::to_string(ntohs(a.sin_port));
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string says;
    } cases[] = {
        {{"--broker", "mqtts://127.0.0.1:1", "--ca-file", dir_ / "none.pem"},
         7,
         "CA file " + (dir_ / "none.pem") + ": No such file"},
        {{"--broker", "mqtt://user:secret@127.0.0.1"}, 7, "put them in a credentials file"},
        {{"--broker", "http://127.0.0.1"}, 7, "is not mqtt://HOST[:PORT]"},
        {{"--http", "127.0.0.1:99999"}, 7, "has a bad port"},
        {{"--http", "127.0.0.1:" + heldPort}, 7, "the port is taken"},
        {{"--credentials", dir_ / "plant.tags"}, 7, "plant.tags:1: expected \"username = ...\""},
        {{"--prefix", "a/#"}, 7, "must be a topic without '+', '#'"},
        // Nothing listens there: it says so and serves on (the web view) until told to stop.
        {{"--broker", "mqtt://127.0.0.1:" + std::to_string(FreePort()), "--for", "2"},
         0,
         "cannot reach the broker: Connection refused"},
    };
    for (const Case& c : cases) {
        StartServe(c.args);
        EXPECT_EQ(WaitProgram(serve_, 15000), c.exit) << Log();
        serve_ = -1;
        EXPECT_NE(Log().find(c.says), std::string::npos) << Log();
        EXPECT_EQ(Log().find("secret"), std::string::npos);
    }
    ::close(held);
}

}  // namespace
}  // namespace e2e
