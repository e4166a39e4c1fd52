#include "desk/util/keyring.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using desk::util::keyring_errc;
using desk::util::secret_service_keyring;

template <class T>
std::optional<keyring_errc> failure(const desk::util::keyring_result<T>& result) {
    if (result)
        return std::nullopt;
    return result.error().code;
}

struct child {
    pid_t pid = -1;

    child() = default;
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    child(child&& other) noexcept
        : pid(std::exchange(other.pid, -1)) {}
    child& operator=(child&& other) noexcept {
        stop();
        pid = std::exchange(other.pid, -1);
        return *this;
    }
    ~child() { stop(); }

    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// Starts `args` with `env` as its whole environment, its standard input and output on the given
// descriptors (-1 keeps ours) and standard error discarded.
child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int in,
            int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    child c;
    const int failed =
        posix_spawnp(&c.pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        c.pid = -1;
        throw std::runtime_error("cannot start " + args[0]);
    }
    return c;
}

// A Secret Service of our own: a private session bus without service activation, and
// gnome-keyring-daemon on it whose login keyring (the default one) is unlocked with a test
// password. HOME and the XDG folders point into a temporary folder, so no prompt, no desktop
// session and no keyring of the machine is involved. Started once per process; this process
// talks to it through DBUS_SESSION_BUS_ADDRESS.
class keyring_session {
public:
    static keyring_session& get() {
        static keyring_session session;
        return session;
    }

    // Starts the keyring daemon again, which unlocks the login keyring afresh, and drops the
    // process's connection state for the old one.
    void restart_keyring() {
        m_keyring.stop();
        secret_service_disconnect();
        start_keyring();
    }

    ~keyring_session() {
        m_keyring.stop();
        m_bus.stop();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

private:
    keyring_session() {
        char pattern[] = "/tmp/desk-keyring-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("cannot make a temporary folder");
        m_root = pattern;
        for (const char* sub : {"home", "data", "config", "cache", "run"})
            std::filesystem::create_directory(m_root / sub);
        std::filesystem::permissions(m_root / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        const auto config = m_root / "bus.conf";
        {
            std::FILE* f = std::fopen(config.c_str(), "w");
            std::fprintf(f,
                         "<busconfig><type>session</type><listen>unix:path=%s</listen>"
                         "<auth>EXTERNAL</auth><policy context='default'><allow "
                         "send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/><allow "
                         "own='*'/></policy></busconfig>",
                         (m_root / "run" / "bus").c_str());
            std::fclose(f);
        }
        int address_pipe[2];
        if (::pipe2(address_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_bus = spawn(
            {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
            base_env(), -1, address_pipe[1]);
        ::close(address_pipe[1]);
        std::string address;
        char c;
        while (::read(address_pipe[0], &c, 1) == 1 && c != '\n')
            address += c;
        ::close(address_pipe[0]);
        if (address.empty())
            throw std::runtime_error("dbus-daemon gave no address");
        m_address = address;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // The daemons go before this process's shared connection does; it must not end the
        // process when it sees the bus close.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus)
            throw std::runtime_error("cannot connect to the private bus");
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        m_connection = bus;
        start_keyring();
    }

    std::vector<std::string> base_env() const {
        const char* path = std::getenv("PATH");
        std::vector<std::string> env = {
            std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
            "LANG=C",
            "HOME=" + (m_root / "home").string(),
            "XDG_DATA_HOME=" + (m_root / "data").string(),
            "XDG_CONFIG_HOME=" + (m_root / "config").string(),
            "XDG_CACHE_HOME=" + (m_root / "cache").string(),
            "XDG_RUNTIME_DIR=" + (m_root / "run").string(),
        };
        if (!m_address.empty())
            env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_address);
        return env;
    }

    void start_keyring() {
        int password_pipe[2];
        if (::pipe2(password_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_keyring =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  base_env(), password_pipe[0], -1);
        ::close(password_pipe[0]);
        constexpr std::string_view password = "test password";
        if (::write(password_pipe[1], password.data(), password.size()) != ssize_t(password.size()))
            throw std::runtime_error("cannot hand over the keyring password");
        ::close(password_pipe[1]);
        wait_for_name("org.freedesktop.secrets");
    }

    void wait_for_name(const char* name) const {
        // Bounded only to turn a daemon that never comes up into a failure.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            GVariant* reply = g_dbus_connection_call_sync(
                m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            gboolean owned = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            if (owned)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error(std::string(name) + " did not appear on the bus");
    }

    std::filesystem::path m_root;
    std::string m_address;
    child m_bus;
    child m_keyring;
    GDBusConnection* m_connection = nullptr; // kept for the whole process
};

class SecretServiceKeyring : public ::testing::Test {
protected:
    void SetUp() override { session = &keyring_session::get(); }

    keyring_session* session = nullptr;
    secret_service_keyring keyring;
};

TEST_F(SecretServiceKeyring, StoresReplacesAndDeletesAPassword) {
    auto entry = keyring.entry("org.example.keyring-test", "round-trip.example");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(failure(entry->get_password()), keyring_errc::no_entry);
    EXPECT_EQ(failure(entry->delete_password()), keyring_errc::no_entry);

    ASSERT_TRUE(entry->set_password("first"));
    EXPECT_EQ(entry->get_password(), "first");
    const std::string long_text = std::string(8190, 'x') + "\xc3\xa9"; // 8192 bytes, UTF-8
    ASSERT_TRUE(entry->set_password(long_text));
    EXPECT_EQ(entry->get_password(), long_text);
    // Another handle on the same item sees the replaced password, not a second item.
    EXPECT_EQ(keyring.entry("org.example.keyring-test", "round-trip.example")->get_password(),
              long_text);

    ASSERT_TRUE(entry->delete_password());
    EXPECT_EQ(failure(entry->get_password()), keyring_errc::no_entry);
}

TEST_F(SecretServiceKeyring, ServiceAndAccountTogetherNameTheItem) {
    struct named {
        std::string service, account, password;
    };
    const std::vector<named> items = {
        {"org.example.one", "api.example.com", "one at api"},
        {"org.example.one", "staging.example.com", "one at staging"},
        {"org.example.two", "api.example.com", "two at api"},
    };
    for (const auto& i : items)
        ASSERT_TRUE(keyring.entry(i.service, i.account)->set_password(i.password));
    for (const auto& i : items) {
        SCOPED_TRACE(i.service + " " + i.account);
        EXPECT_EQ(keyring.entry(i.service, i.account)->get_password(), i.password);
    }
    ASSERT_TRUE(keyring.entry("org.example.one", "api.example.com")->delete_password());
    EXPECT_EQ(keyring.entry("org.example.one", "staging.example.com")->get_password(),
              "one at staging");
    EXPECT_EQ(keyring.entry("org.example.two", "api.example.com")->get_password(), "two at api");
}

TEST_F(SecretServiceKeyring, APasswordThatIsNotUtf8IsNotText) {
    // Written by another program, with the same attributes, as raw bytes.
    SecretSchema schema{};
    schema.name = "org.freedesktop.Secret.Generic";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_NE(service, nullptr);
    GHashTable* attributes = secret_attributes_build(&schema, "service", "org.example.bytes",
                                                     "account", "api.example.com", nullptr);
    SecretValue* value = secret_value_new("ab\xff\xfe", 4, "application/octet-stream");
    const bool stored = secret_service_store_sync(service, &schema, attributes, nullptr, "bytes",
                                                  value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    ASSERT_TRUE(stored) << (error ? error->message : "");

    auto entry = keyring.entry("org.example.bytes", "api.example.com");
    EXPECT_EQ(failure(entry->get_password()), keyring_errc::not_utf8);
    EXPECT_TRUE(entry->delete_password());
}

TEST_F(SecretServiceKeyring, ALockedKeyringRefusesReadsAndWrites) {
    auto entry = keyring.entry("org.example.locked", "api.example.com");
    ASSERT_TRUE(entry->set_password("kept"));

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    const int locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(locked, 1);

    // Unlocking would need a prompt, and this session has no prompter: the read is refused, not
    // reported as a missing item, and nothing waits for a user.
    EXPECT_EQ(failure(entry->get_password()), keyring_errc::refused);
    EXPECT_EQ(failure(entry->set_password("replaced")), keyring_errc::refused);

    session->restart_keyring();
    EXPECT_EQ(keyring.entry("org.example.locked", "api.example.com")->get_password(), "kept");
}

TEST(SecretServiceKeyringDeathTest, WithoutABusThereIsNoEntry) {
    // A fresh process: GLib keeps the first session-bus connection for the process's lifetime.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/desk-keyring-bus", 1);
            ::unsetenv("DISPLAY");
            secret_service_keyring keyring;
            std::exit(keyring.entry("org.example.nobus", "api.example.com") ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
