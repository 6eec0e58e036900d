// The stored texts of the dashboard-building guide, the register tool's description and the prompt's
// introduction. Placeholders: [BT] a backtick, [WEBAPPS_DIR] the web-app folder, [DAPI_PORT] the data
// API port (see dashboard_tools.h).
#include "mcp/dashboard_tools.h"

namespace vaxo::mcp {

namespace {

// The text is used twice: alone through InstructionsIntroText and as the opening of the register
// tool's description, so an edit here shows in both places and has to read well without the rules
// that follow it in the second. It holds [BT] and [WEBAPPS_DIR] but no port placeholder. There is
// no line break at its end; kRegisterRules brings its own. Everything between the raw-string
// delimiters becomes part of the text, including line breaks and anything written like a C++
// comment, and a backslash is an ordinary character there.
constexpr std::string_view kIntro = R"(USE THIS TOOL whenever the user asks to create, build, make, generate or deploy a dashboard, a web app, a webapp, a monitoring page, a status page, a live view, a chart page or a custom UI for VAXO data. Typical phrases: "build me a dashboard", "make a page that shows", "create a monitoring view", "I want to see my sensors", "show temperature on a chart", "visualise the vSensor data", "a dashboard for the boiler". Node names the user may mention include vSensor (the built-in simulator with bme680, power and status metrics), test nodes such as test, demo and boiler, and any node listed by [BT]list_metrics[BT].

Write every dashboard file with [BT]write_dashboard_file[BT] into a folder of the VAXO webapps directory ([WEBAPPS_DIR]). NEVER write the dashboard as a sandbox artefact, a canvas, a code block to copy or a file of the assistant's own workspace: the user's VAXO server cannot serve those. Do NOT skip registration: a folder that is not registered with [BT]register_create_dashboard[BT] does not appear in the VAXO UI.)";

// The literal starts with two line breaks, which leave one blank line after kIntro when the two
// are joined; without them the heading "CRITICAL RULES" would run into the last sentence of the
// introduction. The five quoted section names are the keys that GuideSectionText compares against,
// so a renamed section needs the same change in this list and in that function, or the reader is
// told to ask for a section that comes back empty. This text uses all three placeholders, so the
// folder and the port must both be known when it is resolved.
constexpr std::string_view kRegisterRules = R"(

CRITICAL RULES
1. Files: use ONLY [BT]write_dashboard_file[BT], [BT]read_dashboard_file[BT] and [BT]list_dashboard_files[BT], with paths relative to the webapps root (for example "boiler-monitor/index.html"). Do not use the file tools of desktop assistant hosts (Write, Edit, filesystem servers): their files never reach [WEBAPPS_DIR].
2. Structure: index.html is REQUIRED at the root of the dashboard folder. Scripts, styles and assets are optional files beside it, referenced with relative paths.
3. Order: call this tool only AFTER every file has been written, with [BT]directoryName[BT] equal to the folder you wrote (for example "boiler-monitor"). The tool checks that the folder exists and holds index.html, then registers it and returns the dashboard ID and access URL.
4. Data: the data endpoints are open and live on the HTTP data collector port "[DAPI_PORT]" under "/api/v2/". Build the base address from the page's own protocol and host name with that port:
   const API = [BT]${location.protocol}//${location.hostname}:[DAPI_PORT]/api/v2[BT];
   Send NO Authorization header and read NO token from the page address: the endpoints need none.

RECOMMENDED ORDER OF GUIDE CALLS
Call [BT]get_dashboard_guide[BT] with each section before writing code:
1. "workflow"  - the four steps and the right order
2. "intent"    - reading the request, choosing widgets and query types
3. "api"       - the data API contract with examples
4. "best_practices" - layout, palette, performance, code quality
5. "testing"   - the mandatory self-test (DO NOT SKIP)

The guide is the canonical reference for this VAXO server: follow it over any prior knowledge of dashboards, chart libraries or other systems' APIs. If the guide and your memory disagree, the guide is right.)";

// The limits and error messages quoted here (1 MB a file, a name of 3 to 24 characters, the three
// WRONG cases) are plain characters with no link to the code that applies them, so a changed limit
// or message must be carried over by hand. The sample calls keep to them: "Boiler Monitor" has 14
// characters, and the directoryName "boiler-monitor" is the first part of the path
// "boiler-monitor/index.html" in the write call. Registration comes after the writes because it
// looks for the folder and its index.html. The placeholders used are [BT] and [WEBAPPS_DIR].
constexpr std::string_view kWorkflow = R"(# Workflow: building a VAXO web-app dashboard

A web-app dashboard is a folder of static files inside the VAXO webapps directory, registered with VAXO so that the UI shows it. Follow these four steps in order.

## Step 1: discover the metrics
- Call [BT]list_metrics[BT] to see every node and metric path (for example /vSensor/bme680_temp_c).
- Call [BT]search_metrics[BT] with a keyword ("temp", "power", "boiler") to narrow the list.
- Use the exact paths returned. Never invent a metric name: a wrong name gives null values on the page.

## Step 2: analyse the request
Decide before writing code:
- purpose: what question the page answers (current state, trends, alarms);
- audience: operator at a wall screen, engineer at a desk, manager on a phone;
- metrics: which paths, grouped how;
- visualisation: tiles, gauges, line or bar charts, tables, sparklines;
- interaction: time-range buttons, refresh rate, drill-down.
See the "intent" section for the mapping to data API query types.

## Step 3: write every file with write_dashboard_file
Paths are RELATIVE to the webapps root. Do not put the root itself ([WEBAPPS_DIR]) into the path.
Layout of one dashboard folder:
    boiler-monitor/
      index.html        (required)
      styles.css        (optional)
      app.js            (optional)
      assets/logo.svg   (optional)
Example calls:
    write_dashboard_file(path="boiler-monitor/index.html", content="<!doctype html>...")
    write_dashboard_file(path="boiler-monitor/app.js", content="const API = ...")
Each file is at most 1 MB; split larger code into several files. Parent folders are created for you.

## Step 4: register the folder, last
Call [BT]register_create_dashboard[BT] once every file is written:
    register_create_dashboard(name="Boiler Monitor", directoryName="boiler-monitor", description="Boiler temperatures and burner state")
The tool checks that the folder exists inside the webapps directory and holds index.html, adds a dashboard of type "webapp" and returns its ID and access URL (/webapps-dashboard?id=...). The name must be 3 to 24 characters.

## Rules
- Never use the host's own file tools and never deliver the dashboard as a sandbox artefact or a code block: the VAXO server cannot serve those.
- If a write fails, report the error to the user and stop. Do not register a half-written folder.
- Do not register the same folder twice; each call adds another dashboard.
- The page runs sandboxed, in an origin of its own: it has no storage, no cookies and no sign-in token. Touching [BT]localStorage[BT], [BT]sessionStorage[BT] or [BT]document.cookie[BT] throws, so keep state in variables or in the page address, and read data only from the open data API.

## The right order and three wrong ones
RIGHT: list_metrics -> get_dashboard_guide (all sections) -> write_dashboard_file (every file) -> register_create_dashboard -> testing.
WRONG 1: register first, write later. Error: "dashboard directory does not exist".
WRONG 2: write only app.js and styles.css, no index.html. Error: "index.html not found in dashboard root".
WRONG 3: write with an absolute path such as "[WEBAPPS_DIR]/boiler/index.html". Error: "path must be relative to the webapps directory".
)";

// The widget table has to agree with the four numbered combinations in kApi: its seven rows come
// down to latest with datapoint, latest with table, history with columns and memory with rows. A
// row with another pairing would send the reader to a request that kApi does not describe. For
// example, "Is the pump running?" leads to a status indicator, hence to latest and datapoint,
// which is combination 2 there. The theme rule in decision 6, light unless asked, is repeated in
// kBestPractices and must change with it. [BT] is the one placeholder in this text.
constexpr std::string_view kIntent = R"(# Intent: reading a dashboard request

Before choosing widgets, turn the user's words into six decisions.

1. Purpose. "Keep an eye on" means current values and alarms; "how did it change" means history; "compare" means two periods or several metrics on one chart.
2. Audience. A wall screen needs big numbers readable from far away; a desk user wants dense charts; a phone needs one column.
3. Key metrics. Pick the few paths that answer the purpose; put the most important first and biggest.
4. Visualisation needs. Current value: a tile or a gauge. Trend: a line chart. Totals per period: a bar chart. Many devices: a table. Small inline trend: a sparkline.
5. Interaction. Time-range buttons (1 h, 24 h, 7 d), a refresh interval, hover tooltips. Keep it simple unless asked.
6. Design preferences. Default to a LIGHT theme with a clean, data-dense layout. Use a dark theme ONLY when the user asks for it ("dark mode", "night", "control room").

## Widget to query type
All data comes from one endpoint: POST to "/api/v2/query" on the data API, with [BT]queryType[BT] and [BT]dataFormat[BT] (see the "api" section).

| Widget | Query type | Result form |
|---|---|---|
| Key-figure tile | [BT]latest[BT] | datapoint |
| Gauge | [BT]latest[BT] | datapoint |
| Status indicator (on/off, ok/alarm) | [BT]latest[BT] | datapoint |
| Table of nodes and metrics | [BT]latest[BT] | table |
| Line chart | [BT]history[BT] | columns |
| Bar chart | [BT]history[BT] with an aggregation | columns |
| Sparkline (last minutes) | [BT]memory[BT] | rows |

- [BT]latest[BT] answers the newest value and time of each metric: fast, for everything that shows "now".
- [BT]history[BT] reads the stored time series over a time range, optionally aggregated (min, max, mean, count) per interval: use it for charts over hours and days.
- [BT]memory[BT] reads the last five minutes held in memory: use it for sparklines and live-moving charts.

## Examples
- "Show me the boiler temperature": one tile (latest) plus one line chart of the last 24 h (history, mean every 15m).
- "Overview of all vSensor values": a grid of tiles (latest, table form) and two or three charts for the most important metrics.
- "Is the pump running?": a status indicator (latest) with a colour for each state.

## When to ask
Ask one short question only when the request names nothing you can find with [BT]search_metrics[BT]; otherwise build first and offer changes afterwards.

When the request is vague, choose sensible defaults, build the page, and tell the user what you chose.
)";

// The numbers in the samples fit together and should still do so after an edit. The history range
// from 1714480800000 to 1714567200000 is 86400000 ms, or 24 h, and the first two timestamps lie
// 900000 ms apart, the 15m of the request. In the table answer the timestamp 0 belongs to the null
// status of boiler, and the empty string fills the Device column. Literal braces, as in {API},
// rule out using this text as a fmt::format string; [BT] and [DAPI_PORT] have to be replaced as
// plain text.
constexpr std::string_view kApi = R"(# Data API reference

The data API is served by the HTTP data collector of this VAXO server on port [DAPI_PORT]. It is open to other origins (CORS) and needs NO authentication: send no Authorization header and read no token from the page address.

## Base address
Build it in the page from the page's own protocol and host name:
    const API = [BT]${location.protocol}//${location.hostname}:[DAPI_PORT]/api/v2[BT];
Never hard-code "localhost" or an IP address: the page is opened from other machines.

## Listing metrics
    GET {API}/metrics            (optional query: pattern, type, limit)
Answer:
    {"metrics": [{"node": "vSensor", "metric": "bme680_temp_c", "path": "/vSensor/bme680_temp_c", "type": "number"}],
     "total": 1}
Use it to check names; the assistant should already know them from [BT]list_metrics[BT].

## The query endpoint
    POST {API}/query
    Content-Type: application/json
The body names the query type ([BT]queryType[BT]), the result form ([BT]dataFormat[BT]) and the metric paths ([BT]metrics[BT]). Four combinations are the ones to use.

### 1. memory + rows (sparklines, live charts)
Request:
    {"queryType": "memory", "dataFormat": "rows", "metrics": ["/vSensor/bme680_temp_c"]}
Answer:
    {"metrics": ["/vSensor/bme680_temp_c"],
     "data": [[1714567200000, 21.4], [1714567201000, 21.5]]}
Each row is the time in milliseconds, then one value per requested metric in request order. Memory holds about the last five minutes.

### 2. latest + datapoint (tiles, gauges, status)
Request:
    {"queryType": "latest", "dataFormat": "datapoint", "metrics": ["/vSensor/bme680_temp_c", "/vSensor/power_w"]}
Answer:
    {"data": [
      {"metric": "/vSensor/bme680_temp_c", "timestamp": 1714567201000, "value": 21.5},
      {"metric": "/vSensor/power_w", "timestamp": 1714567201000, "value": 1250}
    ]}
The data points follow the order of the request; paths must start with a slash.

### 3. latest + table (tables of nodes and metrics)
Request:
    {"queryType": "latest", "dataFormat": "table", "nodes": ["vSensor", "boiler"], "metricNames": ["temp", "status"]}
Answer:
    {"header": ["Device", "temp", "status"],
     "data": [["vSensor", 21.5, "ok"], ["boiler", 64.2, null]],
     "metadata": [{"timestamps": [["", 1714567201000, 1714567201000], ["", 1714567199000, 0]]}],
     "total": 2, "limit": 0, "offset": 0}
Here [BT]nodes[BT] are node names and [BT]metricNames[BT] are metric names without the node; each row is one node. [BT]limit[BT] and [BT]offset[BT] page through many nodes.

### 4. history + columns (line and bar charts)
Request:
    {"queryType": "history", "dataFormat": "columns",
     "metrics": ["/vSensor/bme680_temp_c", "/vSensor/power_w"],
     "timeRange": {"startTimestamp": 1714480800000, "endTimestamp": 1714567200000},
     "aggregation": {"type": "mean", "interval": "15m"}}
Answer:
    {"metrics": ["/vSensor/bme680_temp_c", "/vSensor/power_w"],
     "timestamps": [1714480800000, 1714481700000],
     "data": [[21.1, 21.3], [1180, 1250]]}
- [BT]timeRange[BT] is required for history; both times are milliseconds since 1970-01-01 UTC and the start must be before the end. Compute them in the page: const end = Date.now(); const start = end - 24*3600*1000;
- [BT]aggregation[BT] is optional; its [BT]type[BT] is one of "min", "max", "mean", "count", "sum", "first", "last" and its [BT]interval[BT] a duration ending in s, m, h or d ("1m", "5m", "15m", "1h", "1d").
- Pick the interval so that a chart gets 100 to 300 points: 1 h range -> 1m, 24 h -> 5m or 15m, 7 d -> 1h, 30 d -> 6h.
- [BT]data[BT] holds one list per requested metric, in request order, each as long as [BT]timestamps[BT].
- Add [BT]"limit"[BT] to page long answers; the answer then carries [BT]cursor[BT] and [BT]count[BT], and the next request sends the cursor back.

Errors answer a status of 400 or 500 with {"status": "error", "error": "<message>"}, such as "no metrics specified" or "time range required for history queries".

## A small client to copy
    const API = [BT]${location.protocol}//${location.hostname}:[DAPI_PORT]/api/v2[BT];

    async function query(body) {
      const res = await fetch(API + "/query", {
        method: "POST",
        headers: {"Content-Type": "application/json"},
        body: JSON.stringify(body),
      });
      const answer = await res.json();
      if (!res.ok) throw new Error(answer.error || ("HTTP " + res.status));
      return answer;
    }

    // Tiles: one request for every tile of the page.
    async function latest(paths) {
      const res = await query({queryType: "latest", dataFormat: "datapoint", metrics: paths});
      const byPath = {};
      for (const p of res.data) byPath[p.metric] = p.timestamp > 0 ? p : null;
      return byPath;
    }

    // Charts: the last `hours` hours, aggregated to about 200 points.
    async function history(paths, hours, interval, type = "mean") {
      const endTimestamp = Date.now();
      const startTimestamp = endTimestamp - hours * 3600 * 1000;
      return query({queryType: "history", dataFormat: "columns", metrics: paths,
                    timeRange: {startTimestamp, endTimestamp},
                    aggregation: {type, interval}});
    }
Wrap each refresh in try/catch: show the error in a small banner, keep the last good values on screen and try again at the next tick.

## Listing nodes
    GET {API}/nodes
Answer: the node names with their details (description, enabled and registered flags, time-out, last time seen, last error, metric count). [BT]GET {API}/nodes?nodes=vSensor,boiler[BT] answers the metric records of the named nodes instead. Use it for a device-status table: a node whose lastSeen is older than its timeout is offline.

## Paging long history
For raw (not aggregated) history over a long range, add [BT]"limit": 5000[BT]. The answer then carries [BT]count[BT] and, while more rows remain, [BT]cursor[BT]; send [BT]"cursor": <that value>[BT] with the same body to get the next page, until no cursor comes back. [BT]"sort": "desc"[BT] gives the newest rows first. Prefer an aggregation over paging whenever the chart does not need every raw point.

## Filters
History and memory queries also take [BT]"filters": {"operator": "and", "expressions": ["metric('/vSensor/bme680_temp_c') > 25"]}[BT]: only the rows that satisfy the expressions are returned. Use them for "show only the times when..." requests; keep them simple.

## Null values and zero times
A metric that was never reported answers value null and timestamp 0 (latest), or nulls in its column or row (history and memory). Show "--" or an empty state, never "null" or "NaN", and never 1970-01-01 as a time.

## Binding answers to ECharts
The recommended chart library is ECharts 5 from a content network:
    <script src="https://cdn.jsdelivr.net/npm/echarts@5/dist/echarts.min.js"></script>
- Line chart from columns: xAxis {type: "time"}; series i gets data = res.timestamps.map((t, k) => [t, res.data[i][k]]). Set showSymbol: false and connectNulls: false so gaps stay visible.
- Bar chart: the same pairs with type "bar"; use an aggregation so that each bar is one interval.
- Gauge: series {type: "gauge", min, max, data: [{value: v, name: label}]}; set min and max from the metric's physical range, not from the current value.
- Sparkline: a small chart with grid {left: 0, right: 0, top: 0, bottom: 0}, hidden axes, data = res.data.map(r => [r[0], r[1]]) from memory rows.
- Table: build an HTML table from [BT]header[BT] and [BT]data[BT] of the table answer; ECharts is not needed.
- Call chart.setOption(newOption) on each refresh; do not dispose and re-create the chart. Call chart.resize() on window resize.

## Common mistakes
- Using GET for "/api/v2/query": the endpoint takes POST with a JSON body.
- Writing "type"/"format" instead of [BT]queryType[BT]/[BT]dataFormat[BT], or "from"/"to" instead of [BT]timeRange[BT].
- Sending an Authorization header or appending "?token=": not needed.
- Guessing metric paths: check them with [BT]list_metrics[BT] first.
- Forgetting the leading slash of a path ("vSensor/temp" instead of "/vSensor/temp").
- Giving times in seconds instead of milliseconds.
- Asking "datapoint" with a history query: 400 "Unsupported data format".
- Drawing history without aggregation over days: thousands of points make the page slow.
- Treating a null value as 0: show it as missing.

## Recommended combinations
- Tiles, gauges, status lights: latest + datapoint, one request for all of them.
- Overview table: latest + table.
- Trend charts: history + columns with an aggregation fitting the range.
- Live sparklines: memory + rows, refreshed every 5 to 10 s.
Batch every metric of one kind into one request instead of one request per widget.
)";

// The line that builds API also stands in kRegisterRules and twice in kApi, so the copies change
// together. In it [BT] must become a backtick, or the page's script has no template literal and
// ${...} is not evaluated; location.protocol already ends in a colon, so a bare // follows it.
// Relative names matter because "app.js" resolves to /webapps/boiler-monitor/app.js, whereas
// "/app.js" would leave the folder. The degree sign in the units example is not ASCII, so the
// source encoding decides which bytes the reader gets. This section uses all three placeholders.
constexpr std::string_view kBestPractices = R"(# Best practices

## Required structure
- index.html at the root of the dashboard folder; everything else is optional.
- Only relative paths between the files ("app.js", "styles.css", "assets/logo.svg"): the page is served under /webapps/<folder>/ and absolute paths break.
- File layout under [WEBAPPS_DIR]:
    [WEBAPPS_DIR]/<folder>/index.html
    [WEBAPPS_DIR]/<folder>/styles.css
    [WEBAPPS_DIR]/<folder>/app.js
    [WEBAPPS_DIR]/<folder>/assets/...
  The tools take the part after [WEBAPPS_DIR]/ ("<folder>/index.html").

## Visual defaults (light)
- Background #f5f7fa, cards #ffffff with a 1px border #e3e8ef and a radius of 8px.
- Text #1f2933, secondary text #616e7c.
- Series colours in this order: #2563eb, #16a34a, #f59e0b, #dc2626, #7c3aed, #0891b2.
- States: ok #16a34a, warning #f59e0b, alarm #dc2626, unknown #9aa5b1.
- Use a dark scheme (background #0f172a, cards #1e293b, text #e2e8f0) ONLY when the user asks for it.

## Layout defaults
- A header line with the dashboard name, the time of the last refresh and, when useful, time-range buttons.
- Key-figure tiles in a row: 8 to 12 tiles a row on a wide screen, wrapping on narrow ones; the value large (28 to 32px), the label small (12 to 13px), the unit beside the value.
- Charts 180 to 220 pixels high, two or three a row on a wide screen, one on a phone.
- Body text 14px, headings 16 to 18px; a system font stack (system-ui, -apple-system, "Segoe UI", Roboto, sans-serif).
- A 12-column CSS grid with 12 to 16px gaps; cards span 2, 3, 4, 6 or 12 columns.

## Performance
- Load libraries from a content network (jsDelivr, unpkg) with a pinned major version; do not paste library code into the folder.
- Batch requests: one latest query for every tile, one history query per chart (or one for several charts of the same range).
- Fit aggregation intervals to the range (see the "api" section): 100 to 300 points a series.
- Refresh latest values every 10 to 30 s, history every minute or slower; never faster than every 5 s.
- Stop refreshing while the page is hidden (document.visibilityState).

## Code quality
- Use the exact metric paths from [BT]list_metrics[BT]; keep them in one constant at the top of the script.
- Check every answer: response.ok before response.json(), and show a small error banner when a request fails instead of stopping the refresh loop.
- Handle null values and zero times as missing data.
- Build the base address from the page's host name and port [DAPI_PORT]:
    const API = [BT]${location.protocol}//${location.hostname}:[DAPI_PORT]/api/v2[BT];
- Format numbers with a fixed number of decimals per metric (toFixed), and times in the browser's local zone.

## Vue 3 with ECharts
When using Vue 3 (global build from a content network) with ECharts:
1. Create the app and mount it first: Vue.createApp({...}).mount("#app").
2. Initialise charts in mounted() (or onMounted), after the DOM exists, with echarts.init(this.$refs.chart).
3. Keep chart instances OUT of reactive data (plain variables or markRaw): a reactive ECharts instance is slow and breaks on resize.
4. Element references made inside v-for are ARRAYS: this.$refs.charts[i], or with a function ref; unwrap them before passing to echarts.init.
5. Start the refresh timer only after the charts exist, and clear it in unmounted().

## A minimal index.html
    <!doctype html>
    <html lang="en">
    <head>
      <meta charset="utf-8">
      <meta name="viewport" content="width=device-width, initial-scale=1">
      <title>Boiler Monitor</title>
      <link rel="stylesheet" href="styles.css">
      <script src="https://cdn.jsdelivr.net/npm/echarts@5/dist/echarts.min.js"></script>
    </head>
    <body>
      <header><h1>Boiler Monitor</h1><span id="updated">--</span></header>
      <main class="grid">
        <section class="tile"><div class="label">Flow temperature</div><div class="value" id="flow">--</div></section>
        <section class="card span-6"><div id="chart-temp" class="chart"></div></section>
      </main>
      <div id="error" class="banner" hidden></div>
      <script src="app.js"></script>
    </body>
    </html>
Every id used by app.js ("flow", "chart-temp", "updated", "error") exists in the page; the stylesheet and the script are referenced relatively.

## Responsive behaviour
- Below 768 pixels wide, every card spans the full width and tiles wrap two a row.
- Charts take the width of their card; call chart.resize() from a ResizeObserver on the card or from the window's resize event.
- Never fix a page width in pixels; use the grid and percentages.

## Readability and accessibility
- Contrast: text at least 4.5:1 against its background; never put information in colour alone: add a text state ("OK", "ALARM") beside a coloured dot.
- Units on every value ("21.5 °C", "1.25 kW"); the time of the last refresh in the header.
- Labels in the user's language when the request is written in it; metric paths are for code, show readable names.
- Empty states: "No data yet" rather than an empty chart.

## Naming the folder
Use a short folder name of lower-case letters, digits and hyphens ("boiler-monitor", "plant-overview"); it becomes part of the page address (/webapps/boiler-monitor/index.html) and is the [BT]directoryName[BT] of the registration. Do not reuse the folder of another dashboard unless the user asks to update it; writing a file again overwrites it in place.

## Updating an existing dashboard
To change a dashboard, read its files with [BT]read_dashboard_file[BT], write the changed files again with [BT]write_dashboard_file[BT] and do NOT register the folder again: the registration points at the folder, so the changes show at once after a reload.

## Security
Dashboard pages under /webapps/ and the data endpoints on port [DAPI_PORT] are unauthenticated: do not put secrets, passwords or tokens into the files, and tell the user that anyone who can reach the server can open the page.
)";

// The checks lean on the other sections: number 2 can pass only after the registration step of
// kWorkflow, and number 4 sends the latest and datapoint form described in kApi. The localhost
// address in check 4 does not clash with kApi, which bans it inside the page: there a browser on
// another machine would look for the data API on itself, while here the query is sent from the
// local machine. Number 5 catches an id such as "flow" that was renamed in index.html but not in
// app.js. The placeholders used are [BT] and [DAPI_PORT].
constexpr std::string_view kTesting = R"(# Testing: mandatory self-test

Before telling the user the dashboard is ready, run these five checks and fix what fails.

1. Files: call [BT]list_dashboard_files[BT] with the folder and recursive=true. index.html must be there, and every file the page references.
2. Registration: call [BT]list_vaxo_dashboards[BT] and confirm the new dashboard is listed with its access URL (/webapps-dashboard?id=...).
3. Libraries: check that every content-network script URL in index.html is spelled correctly and pinned to an existing version.
4. Data: send a query with queryType "latest" and dataFormat "datapoint" for the page's metrics to the data API on the local machine, http://localhost:[DAPI_PORT]/api/v2/query, and check that the values are not null. If they are, the metric paths are wrong.
5. Wiring: read the script back with [BT]read_dashboard_file[BT] and check that every element id it uses (getElementById, $refs, chart containers) exists in index.html.

Report the result of each check to the user together with the access URL.
)";

}  // namespace

// Picks a stored section by comparing the name with each key in turn, and hands back a view
// straight onto the literal. Nothing is copied or allocated, and the literals last as long as the
// program, so a caller may keep the view. The placeholders are still in the text and have to be
// resolved before a reader sees it: "workflow" comes back containing "[BT]list_metrics[BT]", not
// the name in backticks. A new section needs a constant, a comparison here and an entry in the
// numbered list of kRegisterRules.
std::string_view GuideSectionText(std::string_view section) {
  // The comparison is exact in case, spacing and length, with no trimming: "Workflow", or the name
  // with a trailing space, matches none of the keys and ends at the empty result.
  if (section == "workflow") return kWorkflow;
  // The keys all differ, so the order of these tests does not affect the answer; it follows the
  // reading order given in kRegisterRules. Step 2 of kWorkflow refers to this section by its key.
  if (section == "intent") return kIntent;
  // kIntent and kBestPractices both send the reader to the "api" section by this name, so renaming
  // the key also means editing those sentences.
  if (section == "api") return kApi;
  // The key has an underscore, unlike the heading "Best practices" inside the text, so a request
  // with a space or a hyphen in the name is not found.
  if (section == "best_practices") return kBestPractices;
  // Like the other four sections, this text ends in a line break, because its closing delimiter
  // stands on a line of its own; sections joined one after another therefore do not run together.
  if (section == "testing") return kTesting;
  // An unknown or empty name gives a view of length 0 whose data() is null. Each of the five texts
  // has content, so empty() tells a caller for certain that no section matched. Building a
  // std::string from this view is allowed and gives an empty string, but data() must not go to a
  // function that expects a C string.
  return {};
}

// Gives the same characters that open the register tool's description, without the rules. The view
// points at a literal and stays valid for the whole run. As with the sections, the placeholders
// are unresolved: a caller that shows the text as it is would print "[WEBAPPS_DIR]" instead of a
// folder.
std::string_view InstructionsIntroText() { return kIntro; }

// Joins kIntro and kRegisterRules once and returns a view of that stored copy on each call. The
// two are views over separate literals, so a single contiguous text has to be built in memory, a
// step the section texts do not need. The placeholders are left in, which keeps the stored string
// independent of the folder and the port: the one copy stays right whatever values are filled in
// afterwards.
std::string_view RegisterDashboardDescriptionText() {
  // The static matters for lifetime: a plain local string would be destroyed on return and leave
  // the view dangling. Initialisation happens on the first call, and the language makes concurrent
  // first calls wait for it, so no lock is needed here. If an allocation throws, the variable
  // counts as not initialised and the next call tries again. The parts are converted to
  // std::string first because operator+ does not join two string_views.
  static const std::string text = std::string(kIntro) + std::string(kRegisterRules);
  // The string converts implicitly to a view of its whole buffer. Because text is const and never
  // reassigned, the buffer does not move and views from earlier calls stay valid. They end with
  // the string itself, which is destroyed at program exit, so code that runs in later static
  // destructors must not read them.
  return text;
}

}  // namespace vaxo::mcp
