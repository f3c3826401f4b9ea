// The web site's parts that need no network: what a client sends as names
// and values, the failed-login limit, and the sessions with their file.

#include "check.h"
#include "form.h"
#include "loginlimit.h"
#include "passwordhash.h"
#include "sessions.h"
#include "tempfolder.h"
#include "users.h"

#include <cstdio>
#include <string>

namespace {

std::string shown(const std::optional<web::Fields>& fields)
{
    if (!fields)
        return "refused";
    std::string text;
    for (const auto& [name, value] : *fields)
        text += "[" + name + "=" + value + "]";
    return text;
}

void formsAndCookies()
{
    struct Row {
        const char* text;
        const char* fields;
    };
    for (const Row& row : {Row{"a=1&b=x+y", "[a=1][b=x y]"}, Row{"text=%E9%97%A8%2B", "[text=门+]"},
                           Row{"a=1&&b=", "[a=1][b=]"}, Row{"flag", "[flag=]"}, Row{"", ""},
                           Row{"a=%3d%3D", "[a===]"}, Row{"a=%4", "refused"}, Row{"a=%", "refused"},
                           Row{"a=%zz", "refused"}, Row{"%=1", "refused"}, Row{"a=1=2", "[a=1=2]"}}) {
        CHECK_EQ(std::string(row.text) + " -> " + shown(web::parseForm(row.text)),
                 std::string(row.text) + " -> " + row.fields);
    }
    const auto fields = web::parseForm("a=1&a=2");
    CHECK_EQ(web::fieldValue(*fields, "a").value_or("none"), "1");
    CHECK(!web::fieldValue(*fields, "b"));
    CHECK_EQ(web::cookieValue("x=1; qmtav-session=abc; y=2", "qmtav-session").value_or("none"), "abc");
    CHECK_EQ(web::cookieValue("xqmtav-session=abc", "qmtav-session").value_or("none"), "none");
    CHECK_EQ(web::cookieValue("", "a").value_or("none"), "none");
}

// 5 failures in 5 minutes for a name and an address, or 20 for an address:
// 30 s refused, twice as long with each failure after; elsewhere unaffected.
void failedLoginsAreLimited()
{
    web::LoginLimit limit;
    std::int64_t now = 1'000'000;
    for (int i = 0; i < 4; ++i)
        CHECK(!limit.failed("alice", "10.0.0.9", now));
    CHECK_EQ(std::to_string(limit.blockedMs("alice", "10.0.0.9", now)), "0");
    CHECK(limit.failed("alice", "10.0.0.9", now));  // the fifth: refused from now
    CHECK_EQ(std::to_string(limit.blockedMs("alice", "10.0.0.9", now)), "30000");
    CHECK_EQ(std::to_string(limit.blockedMs("alice", "10.0.0.8", now)), "0");  // another address
    CHECK_EQ(std::to_string(limit.blockedMs("bob", "10.0.0.9", now)), "0");    // another name
    now += 30'000;
    CHECK_EQ(std::to_string(limit.blockedMs("alice", "10.0.0.9", now)), "0");
    CHECK(limit.failed("alice", "10.0.0.9", now));  // once more: 60 s
    CHECK_EQ(std::to_string(limit.blockedMs("alice", "10.0.0.9", now)), "60000");
    limit.succeeded("alice", "10.0.0.9");
    CHECK_EQ(std::to_string(limit.blockedMs("alice", "10.0.0.9", now)), "0");

    // An address that tries many names.
    web::LoginLimit byAddress;
    bool refused = false;
    for (int i = 0; i < 20; ++i)
        refused = byAddress.failed("user" + std::to_string(i), "10.0.0.7", now);
    CHECK(refused);
    CHECK_EQ(std::to_string(byAddress.blockedMs("someone", "10.0.0.7", now)), "30000");
    CHECK_EQ(std::to_string(byAddress.blockedMs("someone", "10.0.0.6", now)), "0");

    // Failures spread wider than the window never add up.
    web::LoginLimit slow;
    for (int i = 0; i < 12; ++i) {
        CHECK(!slow.failed("carol", "10.0.0.5", now));
        now += 2 * 60 * 1000;
        if (i % 2 == 1)
            now += 60 * 1000;
    }
}

void sessionsLiveAndEnd()
{
    TempFolder folder;
    const std::string path = folder.file("web-users.sessions");
    const web::User alice{"alice", web::Role::Admin, web::hashPassword("correct horse battery", {2, 1, 1})};
    std::string id;
    std::string csrf;
    const std::int64_t t0 = 5'000'000;
    {
        web::Sessions sessions(path);
        const auto started = sessions.start(alice, t0);
        id = started.id;
        csrf = started.session.csrf;
        CHECK_EQ(std::to_string(id.size()), "64");
        CHECK(csrf.size() == 64 && csrf != id);
        CHECK(sessions.use(id, t0 + 1000).has_value());
        CHECK(!sessions.use(std::string(64, '0'), t0));
    }
    // Kept over a restart, under its key only: the id is nowhere in the file.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::string text(4096, '\0');
    text.resize(file ? std::fread(text.data(), 1, text.size(), file) : 0);
    if (file)
        std::fclose(file);
    CHECK(text.find(web::Sessions::keyOf(id)) != std::string::npos);
    CHECK(text.find(id) == std::string::npos);

    web::Sessions again(path);
    const auto session = again.use(id, t0 + 2000);
    CHECK(session && session->user == "alice" && session->csrf == csrf && session->role == web::Role::Admin);
    // 30 minutes without a request end it...
    CHECK(!again.use(id, t0 + 2000 + web::Sessions::IdleMs));

    // ...as do a changed password or role, a removed user, and a logout.
    web::Users users;
    users.add(alice);
    const auto a = again.start(alice, t0);
    const auto b = again.start(alice, t0);
    again.review(users, t0 + 1);
    CHECK(again.use(a.id, t0 + 2).has_value());
    users.setRole("alice", web::Role::Viewer);
    again.review(users, t0 + 3);
    CHECK(!again.use(a.id, t0 + 4) && !again.use(b.id, t0 + 4));
    const auto c = again.start(*users.find("alice"), t0);
    users.setPassword("alice", web::hashPassword("another good password", {2, 1, 1}));
    again.review(users, t0 + 5);
    CHECK(!again.use(c.id, t0 + 6));
    const auto d = again.start(*users.find("alice"), t0);
    CHECK(again.end(d.id).has_value());
    CHECK(!again.use(d.id, t0 + 7));
    // 12 hours in all, a stream open or not.
    const auto e = again.start(*users.find("alice"), t0);
    for (std::int64_t t = t0; t < t0 + web::Sessions::LifeMs; t += 20 * 60 * 1000)
        CHECK(again.alive(e.session.key, t, true));
    CHECK(!again.alive(e.session.key, t0 + web::Sessions::LifeMs, true));
    CHECK_EQ(std::to_string(again.nextLifeEndMs().value_or(0)), std::to_string(t0 + web::Sessions::LifeMs));

    // A live stream open is use: a request or a review long after the last
    // request finds the session alive, one without a stream ended.
    const std::int64_t t1 = t0 + 60'000;
    const auto streaming = again.start(*users.find("alice"), t1);
    const auto quiet = again.start(*users.find("alice"), t1);
    const auto quietToo = again.start(*users.find("alice"), t1);
    const std::int64_t later = t1 + web::Sessions::IdleMs + 1000;
    CHECK(again.use(quietToo.id, later, true).has_value());
    again.review(users, later + 1, {streaming.session.key});
    CHECK(!again.use(quiet.id, later + 2));
    CHECK(again.use(streaming.id, later + 2).has_value());
}

}  // namespace

int main()
{
    formsAndCookies();
    failedLoginsAreLimited();
    sessionsLiveAndEnd();
    std::printf("%s\n", checkFailures() == 0 ? "all passed" : "FAILED");
    return checkFailures() == 0 ? 0 : 1;
}
