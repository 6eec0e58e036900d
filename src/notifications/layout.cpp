// The HTML mail layout: Markdown body converted by cmark-gfm (tables, raw HTML kept), placed in a fixed
// page whose styles are written inline, as mail readers ignore style sheets.

#include <mutex>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <fmt/format.h>

#include "notifications/internal.h"
#include "version/version.h"

namespace vaxo::notifications {

namespace {

// Font names with spaces stand in single quotes because both lists are placed inside style
// attributes delimited by double quotes; a double quote here would end the attribute early.
constexpr std::string_view kFont = "Arial, 'Helvetica Neue', Helvetica, sans-serif";
constexpr std::string_view kFutura = "Futura, Arial, 'Helvetica Neue', Helvetica, sans-serif";

// The footer with the lock that guards it: SetFooter may run on one thread while RenderMail copies
// the texts on another.
struct FooterState {
  std::mutex mu;
  Footer footer;
};
// A function-local static is built on first use, under the language's own guard, so the first call
// may come from any thread. Until SetFooter is called it holds Footer's default texts.
FooterState& footerState() {
  static FooterState f;
  return f;
}

// Parses the whole body into a tree, then renders the tree. Only the table extension is attached,
// so other GitHub additions stay plain text.
std::string markdownToHTML(std::string_view md) {
  static std::once_flag once;
  // Registration changes a list shared by the whole process, so it must run once even when several
  // threads render their first mail together. It has to come before the lookup of "table" below.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // cmark drops raw HTML unless this option is set. The renderer is what applies it, so the same
  // options go to the parser and to cmark_render_html.
  const int options = CMARK_OPT_UNSAFE;
  cmark_parser* parser = cmark_parser_new(options);
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table")) {
    cmark_parser_attach_syntax_extension(parser, table);
  }
  cmark_parser_feed(parser, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // The extension list belongs to the parser, so the parser must outlive the rendering and is
  // freed last.
  char* html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
  std::string out = html != nullptr ? html : "";
  free(html);  // allocated by cmark's default allocator (malloc)
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

// Replaces each occurrence from left to right, in place. `from` must not be empty: find would then
// match at every position and the loop would not end.
void replaceAll(std::string* s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s->find(from, pos)) != std::string::npos) {
    s->replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains `from` is not replaced
    // again.
    pos += to.size();
  }
}

// The style sheet's rules for the converted body, written into the elements themselves.
std::string inlineStyles(std::string html) {
  // Tags are matched by their exact spelling. A raw HTML line with a bare "<p>" is styled like a
  // converted paragraph, while "<p class=...>" keeps its own look. A "<p>" inside a code span is
  // not touched, since cmark writes it as "&lt;p&gt;".
  const std::string p = fmt::format(
      "<p style=\"font-family: {}; font-size: 16px; line-height: 1.5em; color: #505050; margin-top: 0; text-align: left;\">",
      kFont);
  replaceAll(&html, "<p>", p);
  replaceAll(&html, "<a href=", "<a style=\"color: #0078d7; text-decoration: none;\" href=");
  replaceAll(&html, "<table>", "<table style=\"width: 100%; border-collapse: collapse;\" cellpadding=\"0\" cellspacing=\"0\">");
  const std::string th = fmt::format(
      "style=\"font-family: {}; font-size: 12px; color: #505050; padding-bottom: 8px; border-bottom: 1px solid #EDEFF2;\"",
      kFont);
  const std::string td =
      fmt::format("style=\"font-family: {}; font-size: 15px; color: #505050; padding: 10px 5px;\"", kFont);
  // cmark writes header cells as "<th>", or as "<th align=..." for an aligned column, so both
  // forms are needed. The ">" or " align" in the pattern also keeps "<thead>" out.
  replaceAll(&html, "<th>", "<th " + th + ">");
  replaceAll(&html, "<th align", "<th " + th + " align");
  replaceAll(&html, "<td>", "<td " + td + ">");
  replaceAll(&html, "<td align", "<td " + td + " align");
  return html;
}

}  // namespace

void SetFooter(Footer f) {
  FooterState& s = footerState();
  std::lock_guard lock(s.mu);
  s.footer = std::move(f);
}

// Builds the page from top to bottom as one outer table with three rows: masthead, body and
// footer.
std::string RenderMail(std::string_view body) {
  Footer footer;
  {
    FooterState& s = footerState();
    // Held only for the copy, so converting a long body does not block SetFooter, and one mail
    // never mixes old and new footer texts.
    std::lock_guard lock(s.mu);
    footer = s.footer;
  }
  // The result enters the page as a format argument, not as part of a format string, so braces in
  // a message, such as "{0}", come out unchanged.
  const std::string content = inlineStyles(markdownToHTML(body));
  std::string out;
  out += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
  out += "<html xmlns=\"http://www.w3.org/1999/xhtml\" dir=\"ltr\">\n<head>\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n</head>\n";
  out += fmt::format(
      "<body style=\"font-family: {0}; background-color: #FFFFFF; color: #74787E; margin: 0; width: 100% !important;\">\n"
      "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"font-family: {0}; width: 100%; margin: 0; padding: 0;\">\n",
      kFont);
  // Masthead.
  out += fmt::format(
      "<tr><td style=\"padding: 10px 0; text-align: center; border-top: 5px solid #505050; border-bottom: 5px solid #505050;\">"
      "{}<span style=\"font-family: {}; font-size: 24px; color: #505050; position: relative; top: -3px; margin-left: 5px;\">{}</span>"
      "</td></tr>\n",
      version::GetIcon(), kFutura, internal::kDisplayName);
  // Body.
  out += fmt::format(
      "<tr><td width=\"100%\" style=\"width: 100%; margin: 0; padding: 0; background-color: #FFFFFF; "
      "border-top: 1px solid #EDEFF2; border-bottom: 1px solid #EDEFF2;\">\n"
      "<table align=\"center\" width=\"570\" cellpadding=\"0\" cellspacing=\"0\" style=\"font-family: {}; width: 570px; "
      "max-width: 100%; margin: 0 auto; padding: 0;\">\n<tr><td style=\"padding: 35px;\">\n{}</td></tr>\n</table>\n</td></tr>\n",
      kFont, content);
  // Footer.
  out += fmt::format(
      "<tr><td style=\"background-color: #dd1321;\">\n"
      "<table align=\"center\" width=\"570\" height=\"30\" cellpadding=\"0\" cellspacing=\"0\" style=\"width: 570px; height: 30px; margin: 0 auto;\">\n"
      "<tr><td style=\"text-align: center; font-family: {}; font-size: 12px; color: #FFFFFF;\">&copy; {} "
      "<a href=\"{}\" target=\"_blank\" style=\"color: #FFFFFF; text-decoration: none;\">{}</a></td></tr>\n</table>\n</td></tr>\n",
      kFutura, footer.Years, footer.OwnerURL, footer.Owner);
  // Closes the outer table opened together with the body tag; each row above has already closed
  // what it opened.
  out += "</table>\n</body>\n</html>\n";
  return out;
}

}  // namespace vaxo::notifications
