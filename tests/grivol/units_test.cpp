// The clipper's parts on their own: host rules, "$" expansion and replace-all, the HTML
// interface (selectors, document order, inner HTML), the rule readers and the error texts.

#include <gtest/gtest.h>

#include "grivol/host.h"
#include "grivol/html.h"
#include "grivol/lib.h"
#include "grivol/regex.h"

namespace {

using grivol::host::Kind;

// rule_host takes a whole address and gives either the host's text or an error. A null want stands
// for the error; a want that is set, even to empty text, calls for success.
TEST(HostRules, RuleHostOfAddresses) {
    struct Case {
        const char* url;
        const char* want;  // null: refused
    };
    const Case cases[] = {
        {"https://Example.COM/path", "example.com"},
        {"http://www.example.com:8080/x?y#z", "www.example.com"},
        {"https://user:pw@example.com/", "example.com"},
        {"http://a@b@example.com/", "example.com"},
        {"HTTPS:\\\\example.com\\x", "example.com"},
        {"https:example.com", "example.com"},
        {"  http://example.com  ", "example.com"},
        {"http://exa\tmple.com/", "example.com"},
        {"https://b\xc3\xbc"
         "cher.de/",
         "xn--bcher-kva.de"},
        {"https://B\xc3\x9c"
         "CHER.de/",
         "xn--bcher-kva.de"},
        {"https://fa\xc3\x9f.de/", "xn--fa-hia.de"},  // non-transitional: ß kept
        {"https://xn--bcher-kva.de/", "xn--bcher-kva.de"},
        {"https://ex%61mple.com/", "example.com"},
        {"https://-lead.example/", "-lead.example"},
        {"https://a.b.", "a.b."},
        {"http://127.0.0.1:8080/", ""},
        {"http://127.1/", ""},
        {"http://0x7f.0.0.1/", ""},
        {"http://2130706433/", ""},
        {"http://0177.0.0.1/", ""},
        {"http://127.0.0.1./", ""},
        {"http://[::1]:80/", ""},
        {"http://[2001:db8::7]/", ""},
        {"http://[::ffff:192.0.2.1]/", ""},
        {"http://1.2.3.4.5/", nullptr},
        {"http://256.0.0.1/", nullptr},
        {"http://1.2.3.09/", nullptr},
        {"http://example.0x/", nullptr},  // ends in a number, so read as IPv4
        {"http://[1::2::3]/", nullptr},
        {"http://[::1/", nullptr},
        {"http://exa mple.com/", nullptr},
        {"http://exa%20mple.com/", nullptr},
        {"http://exa%25mple.com/", nullptr},
        {"http://a<b.com/", nullptr},
        {"https://\xe2\x98\x83.net/", nullptr},  // refused by IDNA2008
        {"https://xn--zz.de/", nullptr},
        {"http://example.com:99999/", nullptr},
        {"http://example.com:8a/", nullptr},
        {"http:///", nullptr},
        {"http://user@/", nullptr},
        {"ftp://example.com/", nullptr},
        {"example.com/path", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = grivol::host::rule_host(c.url);
        // This has to come before the comparison below, where a null want can't be used as text.
        if (!c.want) {
            EXPECT_FALSE(got) << c.url << " -> " << got.value_or("");
            continue;
        }
        ASSERT_TRUE(got) << c.url << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.url;
    }
}

// parse_host takes the bare host, without scheme or port, and tells its kind as well as its text.
TEST(HostRules, AddressesAreWrittenTheStandardWay) {
    struct Case {
        const char* host;
        Kind kind;
        const char* text;
    };
    // The last IPv4 part fills all the bytes that are left: in 1.2.65535 it covers two, and 65535
    // is 255 * 256 + 255, so the result is 1.2.255.255. Likewise 2130706433 is 127 * 2^24 + 1. In
    // IPv6 the first of the longest runs of zero groups is shortened: [1:0:0:2::3:0] is
    // 1,0,0,2,0,0,3,0 in full, with two runs of equal length, and gives [1::2:0:0:3:0].
    const Case cases[] = {
        {"127.1", Kind::Ipv4, "127.0.0.1"},
        {"0x7f.0.0.1", Kind::Ipv4, "127.0.0.1"},
        {"0X7F.1", Kind::Ipv4, "127.0.0.1"},
        {"2130706433", Kind::Ipv4, "127.0.0.1"},
        {"017700000001", Kind::Ipv4, "127.0.0.1"},
        {"0", Kind::Ipv4, "0.0.0.0"},
        {"4294967295", Kind::Ipv4, "255.255.255.255"},
        {"1.2.65535", Kind::Ipv4, "1.2.255.255"},
        {"[0:0:0:0:0:0:0:1]", Kind::Ipv6, "[::1]"},
        {"[2001:DB8:0:0:1:0:0:1]", Kind::Ipv6, "[2001:db8::1:0:0:1]"},
        {"[::ffff:192.0.2.1]", Kind::Ipv6, "[::ffff:c000:201]"},
        {"[1:0:0:2::3:0]", Kind::Ipv6, "[1::2:0:0:3:0]"},
        {"Example.COM", Kind::Domain, "example.com"},
    };
    for (const auto& c : cases) {
        auto got = grivol::host::parse_host(c.host);
        // The error text is read only on failure and the value only after this check, since a
        // result holds one or the other.
        ASSERT_TRUE(got) << c.host << ": " << got.error();
        EXPECT_EQ(got->kind, c.kind) << c.host;
        EXPECT_EQ(got->text, c.text) << c.host;
    }
    // Several of these are one step past a limit: 4294967296 and 0x100000000 are 2^32, 65536
    // doesn't fit the two bytes left to it, and 256 doesn't fit one. An IPv4 tail inside IPv6 is
    // read more strictly than a host on its own: it needs four parts and takes no leading zero, so
    // [::1.2.3] fails although 127.1 is accepted.
    for (const char* refused : {"4294967296", "1.2.65536", "1.256.1", "0x100000000", "[:1]",
                                "[1:2:3:4:5:6:7:8:9]", "[::1.2.3]", "[::01.2.3.4]", "a^b"}) {
        EXPECT_FALSE(grivol::host::parse_host(refused)) << refused;
    }
}

// Replace-all with the replacement's group references: numbers, names, braces, "$$", and the
// references that stand for nothing.
TEST(Patterns, ReplaceAllExpandsReferences) {
    struct Case {
        const char* pattern;
        const char* subject;
        const char* replacement;
        const char* want;
    };
    // A name without braces runs as far as letters, digits and underscores go, so "$n_" asks for a
    // group "n_" and gives nothing, while "${n}_" gives "x_". "$$" is taken as a pair first, which
    // leaves the 1 of "$$1" as plain text. The twenty nines are more than 64 bits hold and must
    // count as a missing group, not wrap round to a real one. On "axxb", x* matches empty at 0,
    // "xx" from 1 to 3, nothing at 3, and empty at 4: "-a-b-".
    const Case cases[] = {
        {R"((?P<y>\d{4})-(?P<m>\d\d))", "on 2024-05 and 1999-12", "$m/$y",
         "on 05/2024 and 12/1999"},
        {R"((\w+)@(\w+))", "a@b c@d", "$2 at $1", "b at a d at c"},
        {R"(\d)", "a1b2", "<$0>", "a<1>b<2>"},
        {R"(x)", "axb", "$$", "a$b"},
        {R"(x)", "axb", "$$1", "a$1b"},
        {R"((x))", "axb", "$9", "ab"},          // no such group
        {R"((x)|(y))", "ay", "[$1]", "a[]"},    // did not take part
        {R"((?P<n>x))", "axb", "$nope", "ab"},  // no such name
        {R"((?P<n>x))", "axb", "${n}_", "ax_b"},
        {R"((?P<n>x))", "axb", "$n_", "ab"},  // the name is "n_"
        {R"((x))", "axb", "$1a", "axab"},     // digits end at the letter
        {R"((x))", "axb", "${1}0", "ax0b"},
        {R"(x)", "axb", "$", "a$b"},
        {R"(x)", "axb", "$-", "a$-b"},
        {R"(x)", "axb", "${", "a${b"},
        {R"((x))", "axb", "$99999999999999999999", "ab"},
        {R"(x*)", "abc", "-", "-a-b-c-"},                       // empty matches between characters
        {R"(x*)", "axxb", "-", "-a-b-"},                        // none right after a match
        {R"(\p{Lu})", "\xc3\xa9t\xc3\x89", "_", "\xc3\xa9t_"},  // UTF-8, Unicode classes
        {R"()", "\xc3\xa9", "|", "|\xc3\xa9|"},
    };
    for (const auto& c : cases) {
        auto re = grivol::regex::Regex::compile(c.pattern);
        ASSERT_TRUE(re) << c.pattern << ": " << re.error();
        auto got = re->replace_all(c.subject, c.replacement);
        // replace_all has no value when a search runs into its limits, which is different from a
        // result without any replacement.
        ASSERT_TRUE(got) << c.pattern;
        EXPECT_EQ(*got, c.want) << c.pattern << " / " << c.replacement;
    }
}

TEST(Patterns, FindGivesNamedGroupsAndStopsAtItsBounds) {
    // The group is optional, so the whole pattern can match while the group takes no part.
    auto re = grivol::regex::Regex::compile(R"(a(?P<json>\{[^}]*\})?b)");
    ASSERT_TRUE(re);
    ASSERT_EQ(re->group_number("json"), 1u);
    EXPECT_FALSE(re->group_number("other"));
    grivol::regex::Captures c;
    // Offsets count from 0 and the end is one past the last byte: in "xxa{1}b" the brace opens at
    // 3 and closes at 5, so the group is 3 to 6.
    ASSERT_EQ(re->find("xxa{1}b", c), grivol::regex::Status::Match);
    ASSERT_TRUE(c.groups[1]);
    EXPECT_EQ(c.groups[1]->begin, 3u);
    EXPECT_EQ(c.groups[1]->end, 6u);
    // The same Captures object is used again on purpose: the span from the search before must not
    // be left in it.
    ASSERT_EQ(re->find("ab", c), grivol::regex::Status::Match);
    EXPECT_FALSE(c.groups[1]);
    EXPECT_EQ(re->find("nothing", c), grivol::regex::Status::NoMatch);

    // The budget is for the whole search, however many start positions it tries.
    auto runaway = grivol::regex::Regex::compile(R"((?:a|aa)+c)");
    // The pattern can split a run of forty a's into ones and twos in more than a hundred million
    // ways, and each fails at the "b".
    ASSERT_TRUE(runaway);
    // The "c" at the end does occur in the subject, so the search can't be settled just by noting
    // that a needed letter is absent.
    const std::string subject = std::string(40, 'a') + "b c";
    grivol::regex::Limits small;
    small.step_budget = 100'000;
    // Limit is kept apart from NoMatch: the search was given up, and whether a match exists was
    // not found out.
    EXPECT_EQ(runaway->find(subject, c, small), grivol::regex::Status::Limit);
    // Running out gives no text at all, rather than a text replaced part of the way.
    EXPECT_EQ(runaway->replace_all(subject, "", small), std::nullopt);
    grivol::regex::Limits per_start;
    per_start.match_limit = 1000;
    // Here the step budget keeps its default and only match_limit is low, so this shows that the
    // second bound ends a search without the first.
    EXPECT_EQ(runaway->find(subject, c, per_start), grivol::regex::Status::Limit);

    // A pattern that doesn't compile is reported as an error when it is built, before any search.
    EXPECT_FALSE(grivol::regex::Regex::compile("(unclosed"));
    EXPECT_FALSE(grivol::regex::Regex::compile("\xff"));  // not UTF-8
}

// The bounds of a search when the caller gives none, as the clipper's rules run: a page of a
// few MiB takes a well-made pattern through, and the runaway above stops at them (the clip test
// RunawayPatternCountsAsNoMatch runs one with these bounds).
TEST(Patterns, DefaultBounds) {
    // The numbers are written out here so that a change to a default in the library fails this
    // test and has to be made knowingly in both places.
    const grivol::regex::Limits defaults;
    EXPECT_EQ(defaults.match_limit, 1'000'000u);
    EXPECT_EQ(defaults.depth_limit, 10'000u);
    EXPECT_EQ(defaults.step_budget, 50'000'000u);

    auto runaway = grivol::regex::Regex::compile(R"((?:a|aa)+c)");
    ASSERT_TRUE(runaway);
    grivol::regex::Captures c;
    // No limits are passed, so this call uses the defaults checked above.
    EXPECT_EQ(runaway->find(std::string(40, 'a') + "b c", c), grivol::regex::Status::Limit);
}

// Parses the page and the selector and gives the inner HTML of the first match. The two texts in
// brackets stand for a failure, so a comparison shows what went wrong without a check of its own
// in each test.
std::string first_inner(const char* page, const char* selector) {
    auto doc = grivol::html::Document::parse(page);
    auto sel = grivol::html::Selector::parse(selector);
    if (!doc || !sel) return "(parse failed)";
    auto found = doc->select(*sel);
    return found.empty() ? "(none)" : found.front().inner_html();
}

TEST(Html, InnerHtmlIsTheFragmentSerialisation) {
    struct Case {
        const char* page;
        const char* want;
    };
    // Text and attribute values are escaped differently. In text "&", "<", ">" and the no-break
    // space are written as references and quotes stay; in an attribute the double quote is escaped
    // and "<" stays, so title='&lt;&nbsp;' becomes "<&nbsp;". The contents of script, style, xmp
    // and noembed go out as they came in, while textarea and title are escaped like other text.
    // End tags that the page left out, as after <p>one, are written, but br, img and input get
    // none.
    const Case cases[] = {
        {"<div id=t>Fish &amp; Chips</div>", "Fish &amp; Chips"},
        {"<div id=t>Fish & Chips</div>", "Fish &amp; Chips"},
        {"<div id=t>a&lt;b&gt;c&nbsp;d \"q\" 'r'</div>", "a&lt;b&gt;c&nbsp;d \"q\" 'r'"},
        {"<div id=t><a href='x?a=1&amp;b=\"2\"' title='&lt;&nbsp;'>l</a></div>",
         "<a href=\"x?a=1&amp;b=&quot;2&quot;\" title=\"<&nbsp;\">l</a>"},
        {"<div id=t>x<br>y<img src=a.png><input disabled></div>",
         "x<br>y<img src=\"a.png\"><input disabled=\"\">"},
        {"<div id=t><!-- note --><p>one<p>two</div>", "<!-- note --><p>one</p><p>two</p>"},
        {"<div id=t><script>if (a < b && c) x = '&amp;';</script><style>p > a {}</style></div>",
         "<script>if (a < b && c) x = '&amp;';</script><style>p > a {}</style>"},
        {"<div id=t><xmp><b>&</b></xmp><noembed>&lt;</noembed></div>",
         "<xmp><b>&</b></xmp><noembed>&lt;</noembed>"},
        {"<div id=t><textarea>a&amp;b</textarea><title>t&amp;</title></div>",
         "<textarea>a&amp;b</textarea><title>t&amp;</title>"},
        {"<div id=t><custom-el data-x=1>c</custom-el></div>",
         "<custom-el data-x=\"1\">c</custom-el>"},
        {"<div id=t><svg><circle r=1></circle></svg></div>",
         "<svg><circle r=\"1\"></circle></svg>"},
        {"<div id=t></div>", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(first_inner(c.page, "#t"), c.want) << c.page;
}

TEST(Html, DeepNestingIsSerialisedWithoutRecursion) {
    std::string page = "<div id=t>";
    // The spans are never closed, so each one nests in the one before. Code that called itself
    // once per level could run out of stack here.
    for (int i = 0; i < 100'000; ++i) page += "<span>";
    page += "x";
    const std::string got = first_inner(page.c_str(), "#t");
    EXPECT_EQ(got.substr(0, 12), "<span><span>");
    // The page holds no end tag, so the one after "x" comes from the serialiser, which shows that
    // it got down to the innermost text and began closing.
    EXPECT_NE(got.find(">x</span>"), std::string::npos);
}

TEST(Html, SelectorsMatchInDocumentOrder) {
    const char* page =
        "<html><head><title>T</title><meta name=a content=1></head>"
        "<body><p id=p1>one</p><div><p id=p2>two</p></div><h1>h</h1><p id=p3>three</p></body>";
    auto doc = grivol::html::Document::parse(page);
    ASSERT_TRUE(doc);
    struct Case {
        const char* selector;
        std::vector<std::string> ids;  // inner HTML of each match
    };
    // The order of a selector list doesn't matter: "h1, title" gives the title first because it
    // stands earlier in the page. An element that fits several parts is given once, so "#p3, p,
    // #p1" yields three results, not five. nth-child counts siblings of all names: in the body
    // they are p1, div, h1 and p3, which makes p3 the fourth.
    const Case cases[] = {
        {"p", {"one", "two", "three"}},
        {"h1, title", {"T", "h"}},
        {"#p3, p, #p1", {"one", "two", "three"}},
        {"div > p", {"two"}},
        {"p:nth-child(4)", {"three"}},
        {"nothing", {}},
        {"*|p", {"one", "two", "three"}},
        {"*|*#p3", {"three"}},
        {"div *|p", {"two"}},
    };
    for (const auto& c : cases) {
        auto sel = grivol::html::Selector::parse(c.selector);
        ASSERT_TRUE(sel) << c.selector;
        std::vector<std::string> got;
        for (const auto& e : doc->select(*sel)) got.push_back(e.inner_html());
        // Comparing whole vectors checks order, number and content at once, so a repeated or
        // missing match fails too.
        EXPECT_EQ(got, c.ids) << c.selector;
    }
    auto meta = grivol::html::Selector::parse("meta[name=\"a\"]");
    ASSERT_TRUE(meta);
    auto found = doc->select(*meta);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].attribute("content"), "1");
    // An attribute the element doesn't have gives no value, rather than an empty text.
    EXPECT_EQ(found[0].attribute("src"), std::nullopt);
}

TEST(Html, BrokenSelectorsAreRefused) {
    // Empty and blank selectors are refused as well, and so is any list with a gap in it: "a,",
    // ",a" and "a,,b" all fail though "a" alone is good.
    for (const char* bad : {"!!", "", "  ", "a[", "[x=", "p >", "> p", "a,", ",a", "a,,b", ":not(",
                            "a)", "a{b}", "div..x", ":nope", "#", "a[x=\"1]"}) {
        EXPECT_FALSE(grivol::html::Selector::parse(bad)) << bad;
    }
    // A namespace bar with no name after it leaves a part without a name, which the selector
    // engine would read when it runs, and crash; the bar forms that name an element select
    // (SelectorsMatchInDocumentOrder).
    for (const char* bad : {"|", "*|", "a, |", "a, *|", "p |", "p > *|", "p + |"}) {
        EXPECT_FALSE(grivol::html::Selector::parse(bad)) << bad;
    }
    // Bytes that are not UTF-8 can make the selector engine loop forever (this one did).
    const std::string not_text =
        "img[sbc" + std::string(34, '\xff') + "]g[sr=c\x9dt\x9dt,*,], a[g[srcrs]gc[], ref]";
    EXPECT_FALSE(grivol::html::Selector::parse(not_text));
    // A single bad byte in an otherwise good selector is enough for a refusal.
    EXPECT_FALSE(grivol::html::Selector::parse("p\xff"));
    // These guard against refusing too much. In [data-x="a,b]"] the comma and the first bracket
    // stand inside quotes, so they neither split the list nor close the attribute.
    for (const char* good :
         {"head title", R"(head meta[name="description"])", R"(meta[property="og:image"])", "a > b",
          "a ~ b", "a + b", "a, b", R"([data-x="a,b]"])", "li:nth-child(2n+1)", "*"}) {
        EXPECT_TRUE(grivol::html::Selector::parse(good)) << good;
    }
}

TEST(Rules, JsonForms) {
    using grivol::CustomParser;
    // Both steps in one, so that each case below is just a JSON text and either the rule or the
    // error it must give.
    auto read = [](const char* text) {
        return ravo::Reader<CustomParser>::read(ravo::Value::parse(text));
    };
    // All nine fields are set, so one comparison covers each of them in both the object and the
    // array form.
    CustomParser full;
    full.domain = "example.com";
    full.selector_title = "h1";
    full.selector_desc = "p";
    full.selector_image = "img";
    full.re_json = "(?P<json>.*)";
    full.jpath_title = std::vector<std::string>{"a", "0"};
    // Set but empty, which must stay distinct from a field that was not given.
    full.jpath_desc = std::vector<std::string>{};
    full.jpath_img = std::vector<std::string>{"i"};
    full.re_image = std::pair<std::string, std::string>{"x", "y"};
    auto object = read(R"j({"domain":"example.com","selector_title":"h1","selector_desc":"p",
        "selector_image":"img","re_json":"(?P<json>.*)","jpath_title":["a","0"],"jpath_desc":[],
        "jpath_img":["i"],"re_image":["x","y"],"other":5})j");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*object, full);
    // Values without names are told apart by place alone: domain first, then the selectors,
    // re_json, the three paths and re_image. Moving a field in that order would change what such
    // an array means.
    auto positional =
        read(R"j(["example.com","h1","p","img","(?P<json>.*)",["a","0"],[],["i"],["x","y"]])j");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(*positional, full);

    CustomParser small;
    small.domain = "d";
    small.selector_title = "t";
    // An optional field that is null reads the same as one left out: re_json is null here and the
    // others are absent, and both equal the unset fields of `small`.
    auto two = read(R"({"domain":"d","selector_title":"t","re_json":null})");
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, small);
    auto nulls = read(R"(["d","t",null,null,null,null,null,null,null])");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, small);

    struct Bad {
        const char* text;
        const char* error;
    };
    // The array form needs all nine places, with null for those not used; two elements and ten
    // each have their own message. Null is no way to leave out domain, which must be a string.
    // Integers appear in the message with their value, strings only by their type.
    const Bad bad[] = {
        {R"({"selector_title":"t"})", "missing field `domain`"},
        {R"({"domain":5})", "invalid type: integer `5`, expected a string"},
        {R"({"domain":null})", "invalid type: null, expected a string"},
        {R"({"domain":"d","re_image":["x"]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"domain":"d","re_image":"x"})", "invalid type: string, expected a tuple of size 2"},
        {R"({"domain":"d","jpath_title":[1]})", "invalid type: integer `1`, expected a string"},
        {R"(["d","t"])", "invalid length 2, expected tuple of 9 elements"},
        {R"(["d",null,null,null,null,null,null,null,null,null])",
         "invalid length 10, expected fewer elements in array"},
        {R"("d")", "invalid type: string, expected struct CustomParser"},
    };
    for (const auto& b : bad) {
        auto got = read(b.text);
        // The error can be read only when there is no value, so this check must stop the test
        // first.
        ASSERT_FALSE(got) << b.text;
        EXPECT_EQ(got.error(), b.error) << b.text;
    }
}

TEST(Rules, YamlForms) {
    // Plain YAML scalars are taken as their text where a string is wanted: the 0 in the path
    // becomes "0" and the domain 123 becomes "123", while the JSON reader refuses numbers there.
    // "~" means no value, but the quoted "null" is the word itself. The third rule uses the array
    // form, and the last is an alias of the one before it.
    auto rules = grivol::parse_parser_yaml(R"(
- domain: example.com
  selector_title: h1
  jpath_title: [props, 0, title]
  re_image: ['^(.*)$', '$1.png']
  other: {nested: [1, 2]}
- domain: 123
  selector_desc: ~
  selector_image: "null"
- [x, null, null, null, null, null, null, null, null]
- &base {domain: a, selector_title: t}
- *base
)");
    ASSERT_TRUE(rules) << rules.error();
    // The checks below index up to 4, so a wrong count has to end the test here.
    ASSERT_EQ(rules->size(), 5u);
    EXPECT_EQ((*rules)[0].jpath_title, (std::vector<std::string>{"props", "0", "title"}));
    EXPECT_EQ((*rules)[0].re_image, (std::pair<std::string, std::string>{"^(.*)$", "$1.png"}));
    EXPECT_EQ((*rules)[1].domain, "123");
    EXPECT_EQ((*rules)[1].selector_desc, std::nullopt);
    EXPECT_EQ((*rules)[1].selector_image, "null");
    EXPECT_EQ((*rules)[2].domain, "x");
    // The alias gives a full copy of the rule's values, equal field by field to the anchored one.
    EXPECT_EQ((*rules)[3], (*rules)[4]);

    struct Bad {
        const char* text;
        const char* error_part;
    };
    // The top level must be a sequence, so a single mapping is refused even though it would be a
    // good rule inside one. A repeated key is an error instead of the last one winning.
    const Bad bad[] = {
        {"", "no YAML document"},
        {"- domain: a\n---\n- domain: b\n", "more than one YAML document"},
        {"- selector_title: t\n", "missing field `domain`"},
        {"- domain: a\n  domain: b\n", "a key given twice in one mapping at line 2"},
        {"- [a, b]\n", "invalid length 2, expected tuple of 9 elements"},
        {"domain: a\n", "expected a sequence"},
        {"- domain: [a\n", "at line"},
        {"- *nowhere\n", "an unknown alias"},
    };
    for (const auto& b : bad) {
        auto got = grivol::parse_parser_yaml(b.text);
        ASSERT_FALSE(got) << b.text;
        // Only a part of the message is looked for; "at line" asks for a position without fixing
        // which.
        EXPECT_NE(got.error().find(b.error_part), std::string::npos)
            << b.text << ": " << got.error();
    }
}

TEST(Errors, DisplayDebugAndWireForms) {
    using grivol::KError;
    struct Case {
        KError error;
        const char* display;
        const char* debug;
    };
    // display() is the sentence for people and debug() names the kind and quotes its text. An HTTP
    // error shows the status's standard phrase in display(), or "unknown" for a code without one
    // such as 599, and keeps the number in debug(). Code 111 is "Connection refused" on Linux, so
    // that case holds for that system's numbering.
    Case cases[] = {
        {KError::msg("m"), "error: m", "Msg(\"m\")"},
        {KError::boxed(dyn_error::make<dyn_error::Message>("Http", "no route")), "error: no route",
         "Boxed(Http(\"no route\"))"},
        {KError::http(404, "gone"), "http error (Not Found): gone", "Http(404, \"gone\")"},
        {KError::http(599, "x"), "http error (unknown): x", "Http(599, \"x\")"},
        {KError::io(dyn_error::IoError::from_errno(111)),
         "io error: Connection refused (os error 111)",
         "Io(Os { code: 111, message: \"Connection refused\" })"},
        {KError::io(dyn_error::IoError::custom("bad")), "io error: bad",
         "Io(Custom { error: \"bad\" })"},
        {KError::url("empty host"), "url parse error: empty host", "Url(\"empty host\")"},
        {KError::selector("cannot parse selector x"),
         "selector parse error: cannot parse selector x", "Selector(\"cannot parse selector x\")"},
        {KError::yaml("y"), "yaml error: y", "Yaml(\"y\")"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(Results, WrittenWithSortedKeysAndNulls) {
    // The values are given in the order title, description, image, which differs from the order in
    // the output below.
    auto v = ravo::to_value(grivol::ClipResult{"T", std::nullopt, "i"});
    ASSERT_TRUE(v);
    // The keys come out in alphabetical order, and a missing description is written as null
    // instead of being left out, so a reader finds all three keys.
    EXPECT_EQ(v->dump(), R"({"description":null,"image_url":"i","title":"T"})");
}

}  // namespace
