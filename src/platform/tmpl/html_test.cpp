// Escaping of HTML templates: each inserted value is escaped for where it lands in the markup.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tmpl/test_data.h"
#include "platform/tmpl/tmpl.h"

namespace vaxo::platform::tmpl {
namespace {

using base::ValueMap;
using test::Render;

// Shared data for the tests, where each key holds one kind of awkward value. js_upper hides the
// scheme behind a leading blank and mixed case, and js_tab behind a tab inside the word.
// colon_later has its colon after a slash and a question mark, so it names no scheme. nothing is
// present but null, while the name missing, used by some templates, has no entry here at all.
Value Evil() {
  return Value(ValueMap{
      {"tag", Value("<script>alert('x')</script> & \"q\"")},
      {"quote", Value("\"><img src=x onerror=alert(1)>")},
      {"apos", Value("' onmouseover='alert(1)")},
      {"spaced", Value("a b=c`d")},
      {"js", Value("javascript:alert(1)")},
      {"js_upper", Value(" JavaScript:alert(1)")},
      {"js_tab", Value("java\tscript:alert(1)")},
      {"data", Value("data:text/html;base64,PHNjcmlwdD4=")},
      {"web", Value("https://example.com/a?b=1&c=2")},
      {"mail", Value("mailto:ops@example.com")},
      {"rel", Value("/status/boiler")},
      {"colon_later", Value("/x?t=10:00")},
      {"n", Value(21.5)},
      {"nothing", Value()},
  });
}

// One row of a table: the template text, and what Render must give for it. In the refusal test
// `want` holds the error message instead, since Render yields that text when the template fails.
struct HtmlCase {
  const char* text;
  const char* want;
};

// Checks the same few values in many places, because the expected escape depends on where the
// action stands and not on the value. Bare attribute values need the most: "a b=c`d" becomes
// a&#32;b&#61;c&#96;d, since a raw blank would end the value there. Inside quotes only the usual
// markup characters change.
TEST(Html, EscapesForThePlace) {
  // For URL attributes the rows separate the start of the value from the rest. After {{.nothing}}
  // the attribute is still empty, so the scheme of {{.js}} is blocked; after "/search?q=" or
  // {{.rel}} the same text is only part of a path or query and stays.
  std::vector<HtmlCase> cases = {
      // Element text.
      {"<b>{{.tag}}</b>", "<b>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;</b>"},
      {"<p>{{.n}} °C</p>", "<p>21.5 °C</p>"},
      {"a < b {{.quote}}", "a < b &#34;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"<title>{{.tag}}</title>", "<title>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;</title>"},
      {"<textarea>{{.quote}}</textarea>", "<textarea>&#34;&gt;&lt;img src=x onerror=alert(1)&gt;</textarea>"},
      {"<!-- {{.quote}} -->", "<!-- &#34;&gt;&lt;img src=x onerror=alert(1)&gt; -->"},
      // Quoted and bare attribute values.
      {"<a title=\"{{.quote}}\">", "<a title=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\">"},
      {"<a title='{{.apos}}'>", "<a title='&#39; onmouseover=&#39;alert(1)'>"},
      {"<a title={{.spaced}}>", "<a title=a&#32;b&#61;c&#96;d>"},
      {"<a class=\"x\" title = \"{{.n}}\" data-x=\"{{.tag}}\">",
       "<a class=\"x\" title = \"21.5\" data-x=\"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;\">"},
      // URL attributes: a value that starts the URL may not bring a scheme that runs code.
      {"<a href=\"{{.web}}\">", "<a href=\"https://example.com/a?b=1&amp;c=2\">"},
      {"<a href=\"{{.mail}}\">", "<a href=\"mailto:ops@example.com\">"},
      {"<a href=\"{{.rel}}\">", "<a href=\"/status/boiler\">"},
      {"<a href=\"{{.colon_later}}\">", "<a href=\"/x?t=10:00\">"},
      {"<a href=\"{{.js}}\">", "<a href=\"about:invalid#blocked\">"},
      {"<a HREF='{{.js_upper}}'>", "<a HREF='about:invalid#blocked'>"},
      {"<a href=\"{{.js_tab}}\">", "<a href=\"about:invalid#blocked\">"},
      {"<img src={{.data}}>", "<img src=about:invalid#blocked>"},
      {"<a href=\"{{.nothing}}{{.js}}\">", "<a href=\"about:invalid#blocked\">"},
      {"<a href=\"/search?q={{.js}}\">", "<a href=\"/search?q=javascript:alert(1)\">"},
      {"<a href=\"{{.rel}}/{{.js}}\">", "<a href=\"/status/boiler/javascript:alert(1)\">"},
      // After a script or style element ends, text is text again.
      {"<script>var a = 1;</script><b>{{.tag}}</b>",
       "<script>var a = 1;</script><b>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;</b>"},
      {"<STYLE>b{}</Style ><i>{{.n}}</i>", "<STYLE>b{}</Style ><i>21.5</i>"},
      {"<!DOCTYPE html><p title=\"{{.n}}\">{{.n}}</p>", "<!DOCTYPE html><p title=\"21.5\">21.5</p>"},
      // Nothing inserts nothing.
      {"<b>{{.missing}}{{.nothing}}</b>", "<b></b>"},
      // html does not escape a second time.
      {"<b>{{html .tag}}</b>|<b>{{.tag | html}}</b>",
       "<b>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;</b>|<b>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;</b>"},
      {"{{if .n}}<a href=\"{{.js}}\">{{.n}}</a>{{end}}", "<a href=\"about:invalid#blocked\">21.5</a>"},
  };
  for (const HtmlCase& c : cases) {
    // EXPECT rather than ASSERT lets the loop run on after a mismatch, and the streamed template
    // text tells which row failed.
    EXPECT_EQ(Render(c.text, Evil(), Options{.mode = Mode::HTML}), c.want) << c.text;
  }
}

// Pins both the message and the position of each refusal. Columns count from 1 and point at the
// opening braces: in the first row "<script>" and "var a = " take eight characters each, so the
// action starts at column 17. Even the plain number 21.5 is refused, so it is the place that
// decides.
TEST(Html, RefusesPlacesWhereNoValueMayGo) {
  std::vector<HtmlCase> cases = {
      {"<script>var a = {{.n}};</script>",
       "template: t:1:17: at <{{.n}}>: cannot insert a value into a script or style element"},
      {"<style>p { color: {{.n}} }</style>",
       "template: t:1:19: at <{{.n}}>: cannot insert a value into a script or style element"},
      {"<a onclick=\"f({{.n}})\">",
       "template: t:1:15: at <{{.n}}>: cannot insert a value into an event handler or style attribute"},
      {"<p style=\"color: {{.n}}\">",
       "template: t:1:18: at <{{.n}}>: cannot insert a value into an event handler or style attribute"},
      {"<{{.n}}>", "template: t:1:2: at <{{.n}}>: cannot insert a value inside a tag, only into an attribute value"},
      {"<a {{.n}}>", "template: t:1:4: at <{{.n}}>: cannot insert a value inside a tag, only into an attribute value"},
      {"<a title=\"x\" {{.n}}>",
       "template: t:1:14: at <{{.n}}>: cannot insert a value inside a tag, only into an attribute value"},
      {"<!DOCTYPE {{.n}}>", "template: t:1:11: at <{{.n}}>: cannot insert a value into a markup declaration"},
  };
  for (const HtmlCase& c : cases) {
    EXPECT_EQ(Render(c.text, Evil(), Options{.mode = Mode::HTML}), c.want) << c.text;
  }
}

// Without HTML mode the markup around an action has no effect, so a value may even stand inside a
// script. A missing key also differs: it prints <no value> here but nothing in HTML mode.
TEST(Html, TextModeInsertsAsIs) {
  EXPECT_EQ(Render("<b>{{.tag}}</b>{{.missing}}", Evil()), "<b><script>alert('x')</script> & \"q\"</b><no value>");
  EXPECT_EQ(Render("<script>{{.n}}</script>", Evil()), "<script>21.5</script>");
}

// A function the caller vouches for inserts markup; the escaping then follows that markup.
TEST(Html, TrustedFunctions) {
  Options o{.mode = Mode::HTML};
  // The two zeros mean that the function takes no arguments. The true after them marks its result
  // as markup, which HTML mode writes unescaped in element text.
  o.functions["body"] = Function{0, 0, true, [](std::span<const Value>) -> Result<Value> {
                                   return Value("<table><tr><td>1</td></tr></table>");
                                 }};
  // Returns a tag that is left open on purpose, to show that the tokenizer follows inserted markup
  // as it does template text.
  o.functions["open"] = Function{0, 0, true, [](std::span<const Value>) -> Result<Value> {
                                   return Value("<a title=\"");
                                 }};
  // Passes false, so its result is escaped like ordinary data.
  o.functions["plain"] = Function{0, 0, false, [](std::span<const Value>) -> Result<Value> { return Value("<i>"); }};
  EXPECT_EQ(Render("<div>{{body}}</div>", Evil(), o), "<div><table><tr><td>1</td></tr></table></div>");
  // The markup from open ends inside a double-quoted title, so the next value is escaped as an
  // attribute value and the literal "> closes the tag.
  EXPECT_EQ(Render("{{open}}{{.quote}}\">", Evil(), o),
            "<a title=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\">");
  // The markup flag counts only in element text. Inside the title attribute the table is escaped
  // like any other string.
  EXPECT_EQ(Render("<p title=\"{{body}}\">{{plain}}", Evil(), o),
            "<p title=\"&lt;table&gt;&lt;tr&gt;&lt;td&gt;1&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;\">&lt;i&gt;");
  // A variable keeps the flag of the value stored in it. Piping through printf makes a new string
  // without the flag, so the second copy comes out escaped.
  EXPECT_EQ(Render("{{$b := body}}{{$b}}|{{body | printf \"%s\"}}", Evil(), o),
            "<table><tr><td>1</td></tr></table>|&lt;table&gt;&lt;tr&gt;&lt;td&gt;1&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;");
  // The same functions are reused with only the mode changed; in text mode the flag makes no
  // difference.
  o.mode = Mode::Text;
  EXPECT_EQ(Render("{{body}}", Evil(), o), "<table><tr><td>1</td></tr></table>");
}

// The notification mail: a fixed page around the body converted from Markdown, the product icon and
// the installation's footer texts. The body and icon are markup the program made; the texts are data.
TEST(Html, MailLayout) {
  // The single braces in the style element are plain text, since only a doubled brace opens an
  // action. The dashes around icon strip the line breaks and indentation on both sides, while body
  // has none and keeps its line breaks.
  const char* layout = R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml" dir="ltr">
<head>
  <meta name="viewport" content="width=device-width, initial-scale=1.0" />
  <meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />
  <title>{{.Product}}</title>
  <style type="text/css">.masthead { padding: 10px 0; }</style>
</head>
<body>
  <table class="masthead" width="100%"><tr><td align="center">
    {{- icon -}}
    <span class="product">{{.Product}}</span>
  </td></tr></table>
  <table class="body" width="100%"><tr><td class="content">
{{body}}
  </td></tr></table>
  <table class="footer" width="100%"><tr><td align="center">
    &copy; {{.Years}} <a href="{{.OwnerURL}}" target="_blank">{{.Owner}}</a>
  </td></tr></table>
</body>
</html>
)";
  Options o{.mode = Mode::HTML};
  // Parse looks up function names and checks argument counts, so icon and body must be known and
  // callable by then. The functions whose results reach the page are passed to Execute below.
  o.functions["icon"] = Function{0, 0, true, [](std::span<const Value>) -> Result<Value> { return Value(""); }};
  o.functions["body"] = o.functions["icon"];
  auto t = Parse("mail", layout, o);
  ASSERT_TRUE(t.has_value()) << t.error().Text();

  // Replaces both functions for the run only; the parsed template is left as it is.
  FuncMap bound;
  bound["icon"] = Function{0, 0, true, [](std::span<const Value>) -> Result<Value> {
                             return Value("<svg width=\"48\" height=\"48\"><circle r=\"20\"/></svg>");
                           }};
  bound["body"] = Function{0, 0, true, [](std::span<const Value>) -> Result<Value> {
                             return Value(
                                 "<dt><b>Event</b>: boiler hot</dt>\n<table><thead><tr><th>Metric</th></tr></thead>"
                                 "<tbody><tr><td>21.5</td></tr></tbody></table>");
                           }};
  // These are plain strings, so the ampersands and angle brackets in Owner and OwnerURL must come
  // out escaped.
  Value data(ValueMap{
      {"Product", Value("Trellivox VAXO")},
      {"Years", Value("2019-2026")},
      {"Owner", Value("Smith & Sons <Ltd>")},
      {"OwnerURL", Value("https://example.com/?a=1&b=2")},
  });
  auto page = t->Execute(data, bound);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_NE(page->find("<title>Trellivox VAXO</title>"), std::string::npos);
  // The svg touches both the cell and the span, which shows that the trim markers worked and that
  // the icon was written as markup.
  EXPECT_NE(page->find("<td align=\"center\"><svg width=\"48\" height=\"48\"><circle r=\"20\"/></svg><span class=\"product\">"
                       "Trellivox VAXO</span>"),
            std::string::npos)
      << *page;
  // The line break before the body survives because {{body}} carries no trim markers.
  EXPECT_NE(page->find("<td class=\"content\">\n<dt><b>Event</b>: boiler hot</dt>\n<table><thead>"), std::string::npos);
  // The query separator is escaped as &amp; inside href, and the owner's name is escaped as
  // element text.
  EXPECT_NE(page->find("&copy; 2019-2026 <a href=\"https://example.com/?a=1&amp;b=2\" target=\"_blank\">"
                       "Smith &amp; Sons &lt;Ltd&gt;</a>"),
            std::string::npos)
      << *page;

  // An owner address that would run code is not linked.
  data.IfMap()->insert_or_assign("OwnerURL", Value("javascript:alert(document.cookie)"));
  // Runs the same parsed template a second time, with only the data changed.
  page = t->Execute(data, bound);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<a href=\"about:invalid#blocked\""), std::string::npos);
}

}  // namespace
}  // namespace vaxo::platform::tmpl
