"""The Grafana dashboard and the Prometheus rules in deploy/, proven against
the real Prometheus scraping a real gateway.

One module-wide stack: the two mock providers, the gateway managing Envoy
(whose listener, and with it the PII policy, comes from a file Envoy
watches, as a control plane would update it), and Prometheus with the rules
loaded, scraping every second and evaluating every second. Mixed traffic
runs twice (whole and streamed answers from both providers, a redaction
each way, a block, a caller without identity, a provider answering 500), so
that every counter has been seen before it grows and every rate is a real
one; then the listener is updated with a policy that does not compile.

The dashboard's JSON is checked on its own by a small structural check of
what Grafana needs for the schema version it declares; the check itself is
shown to catch each fault it looks for.
"""
from __future__ import annotations

import copy
import hashlib
import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request
from dataclasses import dataclass

import openai
import pytest

from tests.e2e import bootstrap, harness
from tests.e2e.clients import curl, sdk
from tests.e2e.harness import CALLER_XFCC, GEMINI_MODEL, OPENAI_MODEL
from tests.e2e.mock_providers import MockProvider, Reply, gemini_response
from tests.support.ports import free_port

DEPLOY = os.path.join(harness.ROOT, "deploy")
DASHBOARD = os.path.join(DEPLOY, "grafana", "gateway-dashboard.json")
RULES = os.path.join(DEPLOY, "prometheus", "gateway-rules.yaml")
RULE_TESTS = os.path.join(DEPLOY, "prometheus", "gateway-rules.test.yaml")
JOB = "ostrel-inference-gateway"

POLICY = json.dumps({"Scope": "both", "Detectors": [{"Name": "email"}, {"Name": "ssn", "Action": "block"}]})
# Valid JSON, but its custom detector's regular expression does not compile.
LIMITS = json.dumps({"Rules": [{"TokensPerMinute": 100000000}]})
BAD_POLICY = json.dumps({"Scope": "both", "Detectors": [{"Name": "ticket", "Regex": "TICKET-(\\d+", "Action": "block"}]})
SSN = "219-09-9999"


def tool(name: str) -> str:
    path = shutil.which(name) or f"/usr/bin/{name}"
    if not os.access(path, os.X_OK):
        pytest.fail(f"{name} is not installed (scripts/setup installs the prometheus package)")
    return path


# --- the dashboard's structure ------------------------------------------------

# The schema versions whose shape this check knows: from 36 on, data source
# references are objects ({"type", "uid"}) rather than names.
KNOWN_SCHEMA_VERSIONS = range(36, 40)
PANEL_TYPES = {"row", "timeseries", "bargauge", "table", "stat", "gauge", "text", "heatmap", "piechart"}
VARIABLE_TYPES = {"datasource", "query", "custom", "constant", "interval", "textbox", "adhoc"}
# Grafana's own variables that a query may use.
BUILTIN_VARIABLES = {"__rate_interval", "__interval", "__interval_ms", "__range", "__range_s", "__range_ms",
                     "__from", "__to", "__dashboard", "__org", "__user"}
VARIABLE_REF = re.compile(r"\$\{(\w+)(?::\w+)?\}|\$(\w+)|\[\[(\w+)")
UID = re.compile(r"^[A-Za-z0-9_-]{1,40}$")
GRID_COLUMNS = 24


def all_panels(dashboard: dict) -> list[dict]:
    """Top-level panels and those inside collapsed rows."""
    out = []
    for panel in dashboard.get("panels") or []:
        out.append(panel)
        if isinstance(panel, dict) and panel.get("type") == "row":
            out += [p for p in panel.get("panels") or [] if isinstance(p, dict)]
    return out


def variable_refs(text: str) -> set[str]:
    return {next(g for g in m.groups() if g) for m in VARIABLE_REF.finditer(text)}


def datasource_problems(where: str, ref, variables: dict[str, dict]) -> list[str]:
    if not isinstance(ref, dict) or not isinstance(ref.get("uid"), str) or not isinstance(ref.get("type"), str):
        return [f"{where}: datasource must be an object with type and uid in this schema version, not {ref!r}"]
    names = variable_refs(ref["uid"])
    return [f"{where}: datasource uid refers to ${n}, which is not a data source variable"
            for n in names if variables.get(n, {}).get("type") != "datasource"]


def overlaps(a: dict, b: dict) -> bool:
    return a["x"] < b["x"] + b["w"] and b["x"] < a["x"] + a["w"] and a["y"] < b["y"] + b["h"] and b["y"] < a["y"] + a["h"]


def dashboard_problems(d: dict) -> list[str]:
    """What keeps Grafana from importing `d` as the schema version it declares,
    or leaves a panel broken after import; empty when none."""
    problems = []
    for key, kind in (("title", str), ("uid", str), ("schemaVersion", int), ("panels", list), ("templating", dict),
                      ("time", dict), ("annotations", dict), ("tags", list)):
        if not isinstance(d.get(key), kind):
            problems.append(f"dashboard: {key} must be a {kind.__name__}")
    if problems:
        return problems
    if d["schemaVersion"] not in KNOWN_SCHEMA_VERSIONS:
        problems.append(f"dashboard: schemaVersion {d['schemaVersion']} is not one this check knows "
                        f"({KNOWN_SCHEMA_VERSIONS.start} to {KNOWN_SCHEMA_VERSIONS.stop - 1})")
    if not UID.match(d["uid"]):
        problems.append(f"dashboard: uid {d['uid']!r} must be 1 to 40 letters, digits, '-' or '_'")
    if not all(isinstance(d["time"].get(k), str) for k in ("from", "to")):
        problems.append("dashboard: time needs from and to")
    if not isinstance(d["annotations"].get("list"), list):
        problems.append("dashboard: annotations needs a list")

    variables: dict[str, dict] = {}
    var_list = d["templating"].get("list")
    if not isinstance(var_list, list):
        problems.append("templating: list must be a list")
        var_list = []
    for v in var_list:
        name = v.get("name") if isinstance(v, dict) else None
        if not isinstance(name, str) or not re.match(r"^[A-Za-z_]\w*$", name):
            problems.append(f"templating: variable without a usable name: {v!r}")
            continue
        if name in variables:
            problems.append(f"templating: duplicate variable {name}")
        variables[name] = v
        if v.get("type") not in VARIABLE_TYPES:
            problems.append(f"templating: {name}: unknown type {v.get('type')!r}")
        elif v["type"] == "datasource" and not isinstance(v.get("query"), str):
            problems.append(f"templating: {name}: a data source variable names its plugin in query")
        elif v["type"] == "query":
            query = v.get("query")
            if isinstance(query, dict):
                query = query.get("query")
            if not isinstance(query, str) or not query:
                problems.append(f"templating: {name}: a query variable needs a query")
            problems += datasource_problems(f"templating: {name}", v.get("datasource"), variables)

    ids, boxes = set(), []
    for panel in all_panels(d):
        pid = panel.get("id")
        where = f"panel {pid} ({panel.get('title')!r})"
        if not isinstance(pid, int):
            problems.append(f"{where}: id must be an integer")
        elif pid in ids:
            problems.append(f"{where}: duplicate panel id {pid}")
        ids.add(pid)
        if panel.get("type") not in PANEL_TYPES:
            problems.append(f"{where}: unknown panel type {panel.get('type')!r}")
        grid = panel.get("gridPos")
        if not isinstance(grid, dict) or not all(isinstance(grid.get(k), int) for k in ("h", "w", "x", "y")):
            problems.append(f"{where}: gridPos needs integer h, w, x and y")
        elif grid["w"] < 1 or grid["h"] < 1 or grid["x"] < 0 or grid["y"] < 0:
            problems.append(f"{where}: gridPos {grid} has no room")
        elif grid["x"] + grid["w"] > GRID_COLUMNS:
            problems.append(f"{where}: gridPos {grid} reaches beyond the {GRID_COLUMNS} columns")
        else:
            problems += [f"{where}: gridPos overlaps panel {other}" for other, box in boxes if overlaps(grid, box)]
            boxes.append((pid, grid))
        if panel.get("type") == "row":
            if not isinstance(panel.get("collapsed"), bool) or not isinstance(panel.get("panels"), list):
                problems.append(f"{where}: a row needs collapsed and panels")
            elif not panel["collapsed"] and panel["panels"]:
                problems.append(f"{where}: an open row keeps its panels at the top level")
            continue
        if not isinstance(panel.get("title"), str) or not panel["title"]:
            problems.append(f"{where}: title missing")
        problems += datasource_problems(where, panel.get("datasource"), variables)
        field_config = panel.get("fieldConfig")
        if not isinstance(field_config, dict) or not isinstance(field_config.get("defaults"), dict) \
                or not isinstance(field_config.get("overrides"), list):
            problems.append(f"{where}: fieldConfig needs defaults and overrides")
        if not isinstance(panel.get("options"), dict):
            problems.append(f"{where}: options must be an object")
        targets = panel.get("targets")
        if not isinstance(targets, list) or not targets:
            problems.append(f"{where}: no targets")
            continue
        ref_ids = set()
        for t in targets:
            ref = t.get("refId")
            if not isinstance(ref, str) or not ref:
                problems.append(f"{where}: a target has no refId")
            elif ref in ref_ids:
                problems.append(f"{where}: refId {ref} used twice")
            ref_ids.add(ref)
            if not isinstance(t.get("expr"), str) or not t["expr"].strip():
                problems.append(f"{where}: target {ref} has no expr")
                continue
            problems += datasource_problems(f"{where} target {ref}", t.get("datasource"), variables)
            for name in sorted(variable_refs(t["expr"]) - set(variables) - BUILTIN_VARIABLES):
                problems.append(f"{where}: target {ref} uses undefined variable ${name}")
            if "[[" in t["expr"]:
                problems.append(f"{where}: target {ref} uses the removed [[var]] syntax")
    return problems


def load_dashboard() -> dict:
    with open(DASHBOARD) as fh:
        return json.load(fh)


def test_the_dashboard_is_valid_for_the_schema_version_it_declares():
    dashboard = load_dashboard()
    assert dashboard_problems(dashboard) == []
    assert {v["name"]: v["type"] for v in dashboard["templating"]["list"]} == {
        "datasource": "datasource", "instance": "query", "model": "query"}


def _first(d, panel_type="timeseries"):
    return next(p for p in d["panels"] if p["type"] == panel_type)


def _second(d):
    return [p for p in d["panels"] if p["type"] == "timeseries"][1]


def _set(obj, key, value):
    obj[key] = value


# (what is broken, how, a piece of the problem the check must report)
BROKEN = [
    ("two panels with one id", lambda d: _set(_second(d), "id", _first(d)["id"]), "duplicate panel id"),
    ("a panel without gridPos", lambda d: _first(d).pop("gridPos"), "gridPos needs"),
    ("a panel wider than the grid", lambda d: _first(d)["gridPos"].update(x=18, w=12), "beyond the 24 columns"),
    ("a panel on top of another", lambda d: _set(_second(d), "gridPos", dict(_first(d)["gridPos"])), "overlaps"),
    ("a target without refId", lambda d: _first(d)["targets"][0].pop("refId"), "has no refId"),
    ("two targets with one refId", lambda d: _first(d)["targets"].append(dict(_first(d)["targets"][0])),
     "refId A used twice"),
    ("a target without expr", lambda d: _first(d)["targets"][0].pop("expr"), "has no expr"),
    ("a misspelt variable", lambda d: _first(d)["targets"][0].update(
        expr=_first(d)["targets"][0]["expr"].replace("$instance", "$instanse")), "undefined variable $instanse"),
    ("a data source named the pre-36 way", lambda d: _set(_first(d), "datasource", "Prometheus"),
     "must be an object with type and uid"),
    ("a data source taken from a query variable", lambda d: _first(d)["datasource"].update(uid="${model}"),
     "not a data source variable"),
    ("no templating list", lambda d: d.pop("templating"), "templating must be a dict"),
    ("an old schema version", lambda d: _set(d, "schemaVersion", 16), "schemaVersion 16"),
    ("a panel without fieldConfig", lambda d: _first(d, "table").pop("fieldConfig"), "fieldConfig needs"),
    ("an open row holding panels", lambda d: _first(d, "row")["panels"].append(copy.deepcopy(_first(d))),
     "an open row keeps its panels"),
]


@pytest.mark.parametrize("what,breaks,problem", BROKEN, ids=[b[0] for b in BROKEN])
def test_the_structural_check_catches(what, breaks, problem):
    dashboard = load_dashboard()
    breaks(dashboard)
    problems = dashboard_problems(dashboard)
    assert any(problem in p for p in problems), problems


# --- the rules on their own ---------------------------------------------------

def test_promtool_accepts_the_rules_and_their_unit_tests_pass():
    promtool = tool("promtool")
    checked = subprocess.run([promtool, "check", "rules", RULES], capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    tested = subprocess.run([promtool, "test", "rules", os.path.basename(RULE_TESTS)], capture_output=True,
                            text=True, timeout=120, cwd=os.path.dirname(RULE_TESTS))
    assert tested.returncode == 0, tested.stdout + tested.stderr
    assert "SUCCESS" in tested.stdout


def rule_names(text: str, kind: str) -> list[str]:
    return re.findall(rf"^\s*- {kind}: (\S+)\s*$", text, flags=re.M)


# --- the stack ----------------------------------------------------------------

# The one alert whose `for:` the test shortens; the rest keep theirs, so that
# none of them can fire (or even be pending) unless its condition is wrongly
# true.
FAST_ALERT = "GatewayUpstreamErrorRatioHigh"
FORCED_ALERTS = {FAST_ALERT, "GatewayPolicyRejected"}


def rules_for_test(text: str) -> str:
    head, sep, rest = text.partition(f"- alert: {FAST_ALERT}\n")
    assert sep, f"{FAST_ALERT} not in the rules"
    shortened, count = re.subn(r"^(\s+)for: \S+$", r"\1for: 0s", rest, count=1, flags=re.M)
    assert count == 1
    return head + sep + shortened


class Prometheus:
    """A real Prometheus scraping the gateway's admin endpoint every second
    under the job name the rules expect, with the rules loaded."""

    def __init__(self, target_port: int, rules_path: str, log_dir: str) -> None:
        self.dir = tempfile.mkdtemp(prefix="gwdash-", dir="/tmp")
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as fh:
            fh.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                     f"rule_files:\n  - {rules_path}\n"
                     f"scrape_configs:\n  - job_name: {JOB}\n"
                     f"    static_configs:\n      - targets: ['127.0.0.1:{target_port}']\n")
        self.proc = harness.Process("prometheus", [
            tool("prometheus"), f"--config.file={config}", f"--storage.tsdb.path={os.path.join(self.dir, 'data')}",
            f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn",
        ], log_dir)
        harness.wait_for("prometheus ready", lambda: curl(f"http://127.0.0.1:{self.port}/-/ready", check=False).status
                         == 200, timeout=30, proc=self.proc.proc)

    def api(self, path: str, **params) -> object:
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params, doseq=True)
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.loads(r.read())
        assert body["status"] == "success", body
        return body["data"]

    def query(self, expr: str) -> list[dict]:
        data = self.api("query", query=expr)
        assert data["resultType"] == "vector", data
        return data["result"]

    def stop(self) -> None:
        self.proc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def write_listener(path: str, listener: dict) -> None:
    """Replaces the file Envoy watches for its listeners, as a control plane
    would: written aside, then renamed over the old one."""
    with open(path + ".next", "w") as fh:
        json.dump({"resources": [{"@type": "type.googleapis.com/envoy.config.listener.v3.Listener", **listener}]}, fh)
    os.rename(path + ".next", path)


@dataclass
class Observed:
    prom: Prometheus
    instance: str
    gateway: harness.Process


def chat(url: str, content: str, headers: dict[str, str], model: str = OPENAI_MODEL):
    return curl(url, json.dumps({"model": model, "messages": [{"role": "user", "content": content}]}).encode(),
                {"content-type": "application/json", **headers})


def mixed_traffic(base_url: str, mocks: tuple[MockProvider, MockProvider]) -> None:
    client = sdk(base_url, {"x-forwarded-client-cert": CALLER_XFCC})
    hi = [{"role": "user", "content": "hi"}]
    for model in (OPENAI_MODEL, GEMINI_MODEL):
        assert client.chat.completions.create(model=model, messages=hi).choices[0].message.content
        assert list(client.chat.completions.create(model=model, messages=hi, stream=True))
    # Redacted on the way in, and in Gemini's answer on the way out.
    mocks[1].queue(Reply.json(gemini_response("Write to reply.person@example.org.")))
    answer = client.chat.completions.create(model=GEMINI_MODEL, messages=[
        {"role": "user", "content": "I am planted.person@example.net"}])
    assert answer.choices[0].message.content == "Write to [REDACTED_EMAIL]."
    assert b"planted" not in mocks[1].requests()[-1].body
    with pytest.raises(openai.PermissionDeniedError):
        client.chat.completions.create(model=OPENAI_MODEL, messages=[{"role": "user", "content": f"ssn {SSN}"}])
    assert chat(base_url + "/v1/chat/completions", "hi", {}).status == 403  # no identity
    mocks[0].queue(Reply.json({"error": {"message": "upstream exploded", "type": "server_error"}}, 500))
    with pytest.raises(openai.InternalServerError):
        client.chat.completions.create(model=OPENAI_MODEL, messages=hi)


@pytest.fixture(scope="module")
def observed(request):
    log_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "logs", "test_dashboard")
    shutil.rmtree(log_dir, ignore_errors=True)
    os.makedirs(log_dir)
    failed_before = request.session.testsfailed
    sockets = tempfile.mkdtemp(prefix="gwdash-", dir="/tmp")
    cleanups = []
    try:
        mocks = MockProvider("openai").start(), MockProvider("gemini").start()
        cleanups += [m.stop for m in mocks]
        sock, admin_path = os.path.join(sockets, "gateway.sock"), os.path.join(sockets, "envoy-admin.sock")
        port = free_port()
        config = bootstrap.render(socket_path=sock, admin_path=admin_path, pii=POLICY, body_model_routing=True,
                                  listener_port=port, backends=[
                                      bootstrap.Backend("openai_gpt_4o_mini", mocks[0].port, "openai", OPENAI_MODEL),
                                      bootstrap.Backend("gemini_gemini_2_0_flash", mocks[1].port, "gemini",
                                                        GEMINI_MODEL)])
        # The listener comes from a watched file, so that a new policy can
        # arrive while everything runs. A generous default budget makes the
        # limits panels' decisions exist without refusing anything.
        listener = config["static_resources"].pop("listeners")[0]
        listener["metadata"]["filter_metadata"]["ostrel.inference.policy"]["limits"] = LIMITS
        lds_path = os.path.join(log_dir, "listeners.json")
        write_listener(lds_path, listener)
        config["node"] = {"id": "dashboard-test", "cluster": "dashboard-test"}
        config["dynamic_resources"] = {"lds_config": {"resource_api_version": "V3",
                                                      "path_config_source": {"path": lds_path}}}
        metrics_port = free_port()
        gateway = harness.Process("gateway", [
            harness.gateway_binary(), "-uds-path", sock, "-log-level", "info",
            "-observability-json", json.dumps({"Metrics": {"Prometheus": {"Port": metrics_port}}}),
            "-envoy-config", bootstrap.write(os.path.join(log_dir, "envoy-bootstrap.json"), config),
            "-envoy-bin", harness.envoy_binary(), "-envoy-log-level", "warning", "--", *harness.ENVOY_FLAGS,
        ], log_dir, env={**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")})
        cleanups.append(gateway.stop)
        admin = harness.Admin(admin_path)
        harness.wait_for("envoy ready", admin.ready, timeout=60, proc=gateway.proc)
        harness.wait_for("listener up", lambda: admin.listener_port() == port, timeout=20, proc=gateway.proc)

        rules_path = os.path.join(log_dir, "gateway-rules.yaml")
        with open(RULES) as src, open(rules_path, "w") as dst:
            dst.write(rules_for_test(src.read()))
        prom = Prometheus(metrics_port, rules_path, log_dir)
        cleanups.append(prom.stop)
        instance = f"127.0.0.1:{metrics_port}"
        base_url = f"http://127.0.0.1:{port}"

        # Round one makes every series exist; Prometheus sees them before
        # round two makes them grow.
        mixed_traffic(base_url, mocks)
        harness.wait_for("round one scraped", lambda: prom.query(
            f'gateway_requests_total{{instance="{instance}",outcome="error"}}'), timeout=20, proc=prom.proc.proc)
        time.sleep(2)
        mixed_traffic(base_url, mocks)

        # The control plane sends a policy that does not compile.
        updates = admin.stats(r"listener_manager\.lds\.update_success")["listener_manager.lds.update_success"]
        bad = copy.deepcopy(listener)
        bad["metadata"]["filter_metadata"]["ostrel.inference.policy"]["pii"] = BAD_POLICY
        write_listener(lds_path, bad)
        harness.wait_for("the new listener", lambda: admin.stats(r"listener_manager\.lds\.update_success")[
            "listener_manager.lds.update_success"] > updates, timeout=20, proc=gateway.proc)
        def rejected():
            chat(base_url + "/v1/chat/completions", "hi", {"x-forwarded-client-cert": CALLER_XFCC})
            return gateway.logs_with(
                "failed to apply the PII policy Ostrel forwarded; keeping the policy already in force")

        harness.wait_for("the policy rejected", rejected, timeout=20, proc=gateway.proc)
        # The policy in force before still blocks.
        assert chat(base_url + "/v1/chat/completions", f"ssn {SSN}", {"x-forwarded-client-cert": CALLER_XFCC}
                    ).status == 403
        yield Observed(prom, instance, gateway)
    finally:
        for fn in reversed(cleanups):
            try:
                fn()
            except Exception:  # keep tearing down the rest
                pass
        shutil.rmtree(sockets, ignore_errors=True)
        if request.session.testsfailed > failed_before:
            for fname in sorted(os.listdir(log_dir)):
                if fname.endswith(".log"):
                    with open(os.path.join(log_dir, fname), "rb") as fh:
                        tail = fh.read()[-3000:].decode(errors="replace")
                    print(f"----- {fname} (last 3000 bytes; full file in {log_dir}) -----\n{tail}")
        elif not os.environ.get("E2E_KEEP_LOGS"):
            shutil.rmtree(log_dir, ignore_errors=True)


# --- the dashboard against Prometheus -----------------------------------------

def grafana_regex(value: str) -> str:
    """A variable's value as Grafana puts it into a PromQL regex matcher:
    regex metacharacters escaped, the escape itself escaped for the string."""
    return re.sub(r"([\\.^$*+?()\[\]{}|])", r"\\\\\1", value)


def substitute(expr: str, values: dict[str, str]) -> str:
    builtins = {"__rate_interval": "1m", "__range": "5m", "__range_s": "300"}
    out = VARIABLE_REF.sub(lambda m: {**builtins, **values}[next(g for g in m.groups() if g)], expr)
    assert "$" not in out, out
    return out


def variable_values(prom: Prometheus, variable: dict, values: dict[str, str]) -> list[str]:
    """What Grafana offers for a label_values(selector, label) variable."""
    m = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", variable["query"]["query"])
    assert m, variable["query"]
    return sorted(prom.api(f"label/{m.group(2)}/values", **{"match[]": substitute(m.group(1), values)}))


def has_number(result: list[dict]) -> bool:
    return any(not math.isnan(float(r["value"][1])) for r in result)


def test_every_panel_query_returns_series_for_each_choice_of_the_variables(observed):
    dashboard = load_dashboard()
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    instances = variable_values(observed.prom, variables["instance"], {})
    assert instances == [observed.instance]
    models = variable_values(observed.prom, variables["model"], {"instance": grafana_regex(observed.instance)})
    assert models == sorted([OPENAI_MODEL, GEMINI_MODEL])

    # One model at a time, then "All" for both variables.
    choices = [{"instance": grafana_regex(observed.instance), "model": grafana_regex(m)} for m in models]
    choices.append({"instance": variables["instance"]["allValue"], "model": variables["model"]["allValue"]})
    empty = []
    for panel in all_panels(dashboard):
        for target in panel.get("targets", []):
            for values in choices:
                expr = substitute(target["expr"], values)
                try:
                    harness.wait_for(expr, lambda: has_number(observed.prom.query(expr)), timeout=10, interval=0.5)
                except AssertionError:
                    empty.append(f"{panel['title']} {target['refId']} with {values}: {expr}")
    assert empty == []


def test_every_recording_rule_produces_its_series(observed):
    with open(RULES) as fh:
        records = rule_names(fh.read(), "record")
    groups = observed.prom.api("rules")["groups"]
    loaded = {r["name"]: r for g in groups for r in g["rules"]}
    assert sorted(n for n, r in loaded.items() if r["type"] == "recording") == sorted(records)
    assert {n: r["health"] for n, r in loaded.items() if r["health"] != "ok"} == {}
    for record in records:
        harness.wait_for(f"{record} series", lambda: has_number(
            observed.prom.query(f'{record}{{instance="{observed.instance}"}}')), timeout=15, interval=0.5)


def test_a_failing_provider_and_a_policy_that_does_not_compile_fire_their_alerts(observed):
    with open(RULES) as fh:
        alerts = rule_names(fh.read(), "alert")
    loaded = {r["name"] for g in observed.prom.api("rules")["groups"] for r in g["rules"] if r["type"] == "alerting"}
    assert loaded == set(alerts)

    def active():
        return {(a["labels"]["alertname"], a["state"]): a for a in observed.prom.api("alerts")["alerts"]}

    harness.wait_for("the forced alerts firing", lambda: all((name, "firing") in active() for name in FORCED_ALERTS),
                     timeout=30, interval=0.5)
    now = active()
    ratio = now[(FAST_ALERT, "firing")]["labels"]
    assert (ratio["instance"], ratio["provider"]) == (observed.instance, "openai")
    assert now[("GatewayPolicyRejected", "firing")]["labels"]["instance"] == observed.instance
    # One block and one refusal per round is no spike; the gateway answers,
    # exports its catalogue and has not grown for an hour.
    assert {name for name, _ in now} == FORCED_ALERTS
    # The dashboard's policy panel still shows the policy in force before.
    hashes = [r["metric"]["hash"] for r in observed.prom.query(
        f'gateway_policy_version_info{{instance="{observed.instance}"}}')]
    assert hashes == [hashlib.sha256(POLICY.encode()).hexdigest()]
