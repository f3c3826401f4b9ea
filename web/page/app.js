// The page of qm-tav-r8 web: the login, and once logged in the live
// reports, the history, the controllers, the door and the audit trail.
// It speaks only to the server that served it, through its JSON API.
//
// Any text that comes over the network (a report's text, a user or a
// controller name, an error) is put into the page with textContent, never
// as HTML: anyone who can reach the report port chooses report texts.
"use strict";

(() => {
  const TEXTS = {
    zh: {
      "title.login": "登录 · qm-tav-r8",
      "title.main": "qm-tav-r8 远程开门与上报",
      "app.lead": "远程开门与上报",
      "login.user": "用户名",
      "login.password": "密码",
      "login.submit": "登录",
      "login.wrong": "用户名或密码不对。",
      "login.limited": "登录失败的次数太多，请 {0} 秒后再试。",
      "login.failed": "登录失败：{0}",
      "logout": "退出登录",
      "who": "{0}（{1}）",
      "role.admin": "管理员",
      "role.viewer": "查看者",
      "error.unreachable": "连不上服务器。",
      "live.connecting": "正在连接…",
      "live.open": "已连接，实时接收",
      "live.reconnecting": "连接断开，正在重连…",
      "live.note": "最新的 200 条上报，新的在上。",
      "live.empty": "还没有上报。",
      "door.title": "远程开门",
      "door.none": "没有允许开门的控制器（启动时用 --allow-door-open 指定）。",
      "door.viewer": "只有管理员可以开门。",
      "door.sent": "发送字符数：",
      "door.button": "开门",
      "door.sending": "正在发送…",
      "door.done": "{0}：已发送开门指令（{1}）",
      "door.refused": "未发送：{0}",
      "door.failed": "发送失败：{0}",
      "door.unrecorded": "未发送：审计日志无法记录这次开门。",
      "view.live": "实时上报",
      "view.history": "历史记录",
      "view.controllers": "控制器",
      "view.audit": "审计日志",
      "col.time": "时间",
      "col.sender": "发送方",
      "col.text": "接收到的数据",
      "col.name": "名称",
      "col.address": "地址",
      "col.first": "首次",
      "col.last": "最近",
      "col.count": "条数",
      "col.lastText": "最近的数据",
      "col.program": "程序",
      "col.action": "操作",
      "col.who": "用户",
      "col.origin": "来源",
      "col.target": "目标",
      "col.result": "结果",
      "filter.since": "从",
      "filter.until": "到",
      "filter.peer": "发送方地址",
      "filter.text": "内容包含",
      "filter.search": "查询",
      "filter.download": "按这些条件下载：",
      "filter.timeHint": "日期或日期时间，如 2026-01-31 或 2026-01-31 08:00（本地时间）",
      "filter.bad": "查询条件不对：{0}",
      "history.none": "没有符合条件的记录。",
      "page.newer": "‹ 较新",
      "page.older": "较早 ›",
      "page.n": "第 {0} 页",
      "controllers.note": "发过数据的控制器。",
      "controllers.none": "还没有控制器发过数据。",
      "audit.none": "审计日志是空的。",
      "action.door-open": "开门",
      "action.login": "登录",
      "action.logout": "退出登录",
      "action.login-failed": "登录失败过多",
      "basis.login": "已登录",
      "basis.local-user": "本机用户，仅供参考",
      "basis.sender-given": "发送方自称，未核实",
      "result.sent": "已发送 {0}",
      "result.failed": "失败 {0}：{1}",
      "result.refused": "拒绝：{0}",
      "result.ok": "成功",
      "result.none": "没有结果（程序在发送前结束）",
    },
    en: {
      "title.login": "Log in · qm-tav-r8",
      "title.main": "qm-tav-r8 door and reports",
      "app.lead": "door and reports",
      "login.user": "User name",
      "login.password": "Password",
      "login.submit": "Log in",
      "login.wrong": "Wrong user name or password.",
      "login.limited": "Too many failed logins: try again in {0} s.",
      "login.failed": "The login failed: {0}",
      "logout": "Log out",
      "who": "{0} ({1})",
      "role.admin": "admin",
      "role.viewer": "viewer",
      "error.unreachable": "The server cannot be reached.",
      "live.connecting": "Connecting…",
      "live.open": "Connected, live",
      "live.reconnecting": "Connection lost, reconnecting…",
      "live.note": "The newest 200 reports, new ones on top.",
      "live.empty": "No report yet.",
      "door.title": "Open a door",
      "door.none": "No controller may be sent the door-open (start the server with --allow-door-open).",
      "door.viewer": "Only an admin can open doors.",
      "door.sent": "Bytes sent: ",
      "door.button": "Open",
      "door.sending": "Sending…",
      "door.done": "{0}: door-open sent ({1})",
      "door.refused": "Not sent: {0}",
      "door.failed": "The send failed: {0}",
      "door.unrecorded": "Not sent: the audit trail cannot record the door-open.",
      "view.live": "Live",
      "view.history": "History",
      "view.controllers": "Controllers",
      "view.audit": "Audit trail",
      "col.time": "Time",
      "col.sender": "Sender",
      "col.text": "Text",
      "col.name": "Name",
      "col.address": "Address",
      "col.first": "First",
      "col.last": "Last",
      "col.count": "Count",
      "col.lastText": "Last text",
      "col.program": "Program",
      "col.action": "Action",
      "col.who": "Who",
      "col.origin": "From",
      "col.target": "Target",
      "col.result": "Result",
      "filter.since": "Since",
      "filter.until": "Until",
      "filter.peer": "Sender address",
      "filter.text": "Text contains",
      "filter.search": "Search",
      "filter.download": "Download with these filters: ",
      "filter.timeHint": "A date or a date and time, 2026-01-31 or 2026-01-31 08:00 (local time)",
      "filter.bad": "The search is not right: {0}",
      "history.none": "Nothing matches.",
      "page.newer": "‹ Newer",
      "page.older": "Older ›",
      "page.n": "page {0}",
      "controllers.note": "The controllers that sent anything.",
      "controllers.none": "No controller has sent anything yet.",
      "audit.none": "The audit trail is empty.",
      "action.door-open": "door-open",
      "action.login": "login",
      "action.logout": "logout",
      "action.login-failed": "too many failed logins",
      "basis.login": "logged in",
      "basis.local-user": "local user, advisory",
      "basis.sender-given": "given by the sender, not verified",
      "result.sent": "sent {0}",
      "result.failed": "failed {0}: {1}",
      "result.refused": "refused: {0}",
      "result.ok": "ok",
      "result.none": "no result (the program ended before the send)",
    },
  };

  const LIVE_ROWS = 200;
  const HISTORY_ROWS = 100;
  const AUDIT_ROWS = 50;

  // Chinese, as the window speaks, unless the browser puts English first.
  function chooseLanguage(languages) {
    for (const tag of languages) {
      const l = String(tag).toLowerCase();
      if (l.startsWith("zh")) return "zh";
      if (l.startsWith("en")) return "en";
    }
    return "zh";
  }
  const LANG = chooseLanguage(navigator.languages || [navigator.language || ""]);

  // The text of a key, with {0}, {1}... replaced (by a function, so that a
  // "$&" in a value is taken as it is).
  function t(key, ...values) {
    let text = TEXTS[LANG][key] ?? TEXTS.zh[key] ?? key;
    values.forEach((v, i) => {
      text = text.replace("{" + i + "}", () => String(v));
    });
    return text;
  }

  function translatePage() {
    document.documentElement.lang = LANG === "zh" ? "zh-CN" : "en";
    document.title = t(document.body.dataset.title);
    for (const el of document.querySelectorAll("[data-t]")) el.textContent = t(el.dataset.t);
    for (const el of document.querySelectorAll("[data-t-title]")) el.title = t(el.dataset.tTitle);
  }

  const byId = (id) => document.getElementById(id);

  function element(tag, text, className) {
    const el = document.createElement(tag);
    if (text !== undefined && text !== null) el.textContent = String(text);
    if (className) el.className = className;
    return el;
  }

  function tableRow(values, id) {
    const tr = document.createElement("tr");
    if (id !== undefined) tr.dataset.id = String(id);
    for (const v of values) tr.append(v instanceof Node ? v : element("td", v));
    return tr;
  }

  function showMessage(el, text) {
    el.textContent = text;
    el.hidden = !text;
  }

  // "2026-12-17T18:49:02.654+08:00" as "2026-12-17 18:49:02.654", with the
  // whole text (its offset) as the cell's title.
  function timeCell(iso) {
    const td = element("td", String(iso ?? "").replace("T", " ").replace(/(Z|[+-]\d\d:\d\d)$/, ""), "time");
    td.title = iso ?? "";
    return td;
  }

  function clockNow() {
    return new Date().toLocaleTimeString(LANG === "zh" ? "zh-CN" : "en-GB", { hour12: false });
  }

  // An answer of the server's that is not a success, with its own words.
  class ApiError extends Error {
    constructor(status, text) {
      super(text);
      this.status = status;
    }
  }

  // A request to the API. A session that has ended sends the page to the
  // login, and the promise then never settles: nothing more is to be done.
  async function api(path, options = {}) {
    const response = await fetch(path, { credentials: "same-origin", cache: "no-store", ...options });
    if (response.status === 401) {
      stopLive();
      location.assign("/login");
      return new Promise(() => {});
    }
    return response;
  }

  async function errorText(response) {
    try {
      const body = await response.json();
      return String(body.error ?? response.status);
    } catch {
      return String(response.status);
    }
  }

  async function getJson(path) {
    const response = await api(path);
    if (!response.ok) throw new ApiError(response.status, await errorText(response));
    return response.json();
  }

  // What went wrong, for a message: the server's words, or that it is away.
  function failureText(error) {
    return error instanceof ApiError ? error.message : t("error.unreachable");
  }

  // ---- the login page ----

  function loginPage() {
    const form = byId("login-form");
    const error = byId("login-error");
    const button = byId("login");
    // Without this the form still logs in; with it a wrong password is said
    // in the page instead of as the server's JSON.
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      showMessage(error, "");
      button.disabled = true;
      try {
        const response = await fetch("/login", {
          method: "POST",
          body: new URLSearchParams(new FormData(form)),
          redirect: "manual",
          credentials: "same-origin",
        });
        if (response.type === "opaqueredirect") {
          location.assign("/");
          return;
        }
        if (response.status === 429) showMessage(error, t("login.limited", response.headers.get("Retry-After") ?? "?"));
        else if (response.status === 401) showMessage(error, t("login.wrong"));
        else showMessage(error, t("login.failed", await errorText(response)));
        byId("password").select();
      } catch {
        showMessage(error, t("error.unreachable"));
      } finally {
        button.disabled = false;
      }
    });
  }

  // ---- the main page ----

  const session = { user: "", role: "", csrf: "" };
  const names = new Map();  // "ADDR:PORT" of an allowed door: its name

  function senderText(e) {
    const address = e.peer + ":" + e.peer_port;
    const name = names.get(address);
    return name ? name + " · " + address : address;
  }

  function reportRow(e) {
    return tableRow([timeCell(e.time), element("td", senderText(e), "sender"), element("td", e.text ?? "", "text")], e.id);
  }

  // The live view: the newest rows from the journal, then the stream of new
  // ones after the last id seen. On any break the page connects again after
  // a pause and resumes after that id, so that nothing is missed or doubled,
  // over a restart of the server too.
  const live = { loaded: false, lastId: 0, source: null, timer: 0, delay: 1000, stopped: false };

  function setConnection(state) {
    const el = byId("connection");
    el.dataset.state = state;
    el.textContent = t("live." + state);
  }

  function addLive(e, fresh) {
    const body = byId("live").tBodies[0];
    const tr = reportRow(e);
    if (fresh) tr.classList.add("fresh");
    body.insertBefore(tr, body.firstChild);
    while (body.rows.length > LIVE_ROWS) body.lastChild.remove();
    byId("live-empty").hidden = true;
  }

  async function connectLive() {
    live.timer = 0;
    if (live.stopped) return;
    setConnection(live.loaded ? "reconnecting" : "connecting");
    try {
      if (!live.loaded) {
        const page = await getJson("/api/events?limit=" + LIVE_ROWS);
        for (const e of [...page.events].reverse()) addLive(e, false);
        if (page.events.length) live.lastId = page.events[0].id;
        live.loaded = true;
      } else {
        await getJson("/api/session");  // an ended session goes to the login
      }
    } catch {
      retryLive();
      return;
    }
    if (live.stopped) return;
    const source = new EventSource("/api/live?after=" + live.lastId);
    live.source = source;
    source.addEventListener("open", () => {
      live.delay = 1000;
      setConnection("open");
    });
    source.addEventListener("report", (message) => {
      let e;
      try {
        e = JSON.parse(message.data);
      } catch {
        return;
      }
      if (!(e.id > live.lastId)) return;
      live.lastId = e.id;
      addLive(e, true);
    });
    // The browser's own retry cannot tell a session that ended from a
    // server that is away: this one looks.
    source.addEventListener("error", () => {
      source.close();
      if (live.source !== source) return;
      live.source = null;
      retryLive();
    });
  }

  function retryLive() {
    if (live.stopped) return;
    setConnection("reconnecting");
    live.timer = setTimeout(connectLive, live.delay);
    live.delay = Math.min(live.delay * 2, 4000);
  }

  function stopLive() {
    live.stopped = true;
    if (live.source) live.source.close();
    live.source = null;
    clearTimeout(live.timer);
  }

  // ---- the door ----

  function doorButtons() {
    return [...byId("doors").querySelectorAll("button[data-target]")];
  }

  async function loadDoors() {
    const doors = await getJson("/api/doors");
    const admin = session.role === "admin";
    const box = byId("doors");
    box.replaceChildren();
    for (const door of doors) {
      if (door.name) names.set(door.target, door.name);
      const button = element("button", null, "door");
      button.type = "button";
      button.dataset.target = door.name ?? door.target;
      button.append(element("span", t("door.button"), "verb"), element("strong", door.name ?? door.target));
      if (door.name) button.append(element("small", door.target));
      button.disabled = !admin;
      if (!admin) button.title = t("door.viewer");
      button.addEventListener("click", () => openDoor(button));
      box.append(button);
    }
    byId("door-none").hidden = doors.length > 0;
    byId("door-viewer").hidden = admin || doors.length === 0;
  }

  async function openDoor(button) {
    const result = byId("door-result");
    const note = byId("door-note");
    const target = button.dataset.target;
    const buttons = doorButtons();
    buttons.forEach((b) => (b.disabled = true));
    byId("door-answer").hidden = false;
    result.textContent = "";
    note.dataset.kind = "";
    note.textContent = t("door.sending");
    try {
      const response = await api("/api/door/open", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-CSRF-Token": session.csrf },
        body: JSON.stringify({ target }),
      });
      let body = {};
      try {
        body = await response.json();
      } catch {
        // no JSON: the status says it
      }
      if (typeof body.sent === "number") result.textContent = String(body.sent);
      const reason = String(body.error ?? response.status);
      if (response.ok) {
        note.dataset.kind = "ok";
        note.textContent = t("door.done", target, clockNow());
      } else {
        note.dataset.kind = "error";
        if (response.status === 403) note.textContent = t("door.refused", t("door.viewer"));
        else if (response.status === 502) note.textContent = t("door.failed", reason);
        else if (response.status === 503) note.textContent = t("door.unrecorded");
        else note.textContent = t("door.refused", reason);
      }
    } catch {
      note.dataset.kind = "error";
      note.textContent = t("door.refused", t("error.unreachable"));
    } finally {
      buttons.forEach((b) => (b.disabled = session.role !== "admin"));
    }
  }

  // ---- pages of history and of the audit trail ----

  // A list read a page at a time, newest first: befores[i] is the cursor
  // page i+1 was read with (null for the newest).
  function pager(prefix, read) {
    const state = { befores: [null], next: null };
    const newer = byId(prefix + "-newer");
    const older = byId(prefix + "-older");
    async function show(before) {
      const page = await read(before);
      state.next = page.next;
      newer.disabled = state.befores.length < 2;
      older.disabled = page.next === null;
      byId(prefix + "-page").textContent = t("page.n", state.befores.length);
    }
    newer.addEventListener("click", () => {
      if (state.befores.length < 2) return;
      state.befores.pop();
      show(state.befores.at(-1));
    });
    older.addEventListener("click", () => {
      if (state.next === null) return;
      state.befores.push(state.next);
      show(state.next);
    });
    return {
      first() {
        state.befores = [null];
        return show(null);
      },
    };
  }

  function fillTable(table, rows, emptyText) {
    const body = table.tBodies[0];
    body.replaceChildren(...rows);
    if (!rows.length) {
      const td = element("td", emptyText, "empty");
      td.colSpan = table.tHead.rows[0].cells.length;
      body.append(tableRow([td]));
    }
  }

  function historyFilters() {
    const q = new URLSearchParams();
    for (const id of ["since", "until", "peer", "text"]) {
      const value = byId(id).value.trim();
      if (value) q.set(id, value);
    }
    return q;
  }

  // The download links carry the filters as they stand in the fields.
  function updateExports() {
    const q = historyFilters().toString();
    byId("export-csv").href = "/api/events.csv" + (q ? "?" + q : "");
    byId("export-jsonl").href = "/api/events.jsonl" + (q ? "?" + q : "");
  }

  let historyPages;
  let auditPages;

  const readHistory = async (before) => {
    const q = historyFilters();
    q.set("limit", String(HISTORY_ROWS));
    if (before !== null) q.set("before", String(before));
    const error = byId("history-error");
    try {
      const page = await getJson("/api/events?" + q);
      showMessage(error, "");
      fillTable(byId("history"), page.events.map(reportRow), t("history.none"));
      return page;
    } catch (e) {
      showMessage(error, e instanceof ApiError && e.status === 400 ? t("filter.bad", e.message) : failureText(e));
      fillTable(byId("history"), [], t("history.none"));
      return { next: null };
    }
  };

  function resultText(a) {
    switch (a.result) {
      case "sent": return t("result.sent", a.sent);
      case "failed": return t("result.failed", a.sent, a.detail ?? "");
      case "refused": return t("result.refused", a.detail ?? "");
      case "ok": return t("result.ok");
      case "": return a.action === "door-open" ? t("result.none") : "";
      default: return String(a.result ?? "") + (a.detail ? ": " + a.detail : "");
    }
  }

  function auditRow(a) {
    const known = TEXTS.zh["action." + a.action] !== undefined;
    const basis = TEXTS.zh["basis." + a.who_basis] !== undefined ? t("basis." + a.who_basis) : a.who_basis;
    const target = a.target_name ? a.target_name + " · " + a.target : a.target ?? "";
    return tableRow([timeCell(a.time), a.program, known ? t("action." + a.action) : a.action,
      a.who ? t("who", a.who, basis) : "", a.origin, target, resultText(a)], a.id);
  }

  const readAudit = async (before) => {
    const q = new URLSearchParams({ limit: String(AUDIT_ROWS) });
    if (before !== null) q.set("before", String(before));
    const error = byId("audit-error");
    try {
      const page = await getJson("/api/audit?" + q);
      showMessage(error, "");
      fillTable(byId("audit"), page.actions.map(auditRow), t("audit.none"));
      return page;
    } catch (e) {
      showMessage(error, failureText(e));
      return { next: null };
    }
  };

  async function loadControllers() {
    const error = byId("controllers-error");
    try {
      const list = await getJson("/api/controllers");
      showMessage(error, "");
      fillTable(byId("controllers"), list.map((c) => tableRow([c.name ?? "", c.peer + ":" + c.peer_port,
        timeCell(c.first), timeCell(c.last), c.count, element("td", c.last_text ?? "", "text")])),
        t("controllers.none"));
    } catch (e) {
      showMessage(error, failureText(e));
    }
  }

  // ---- the views ----

  let controllersTimer = 0;
  const shown = new Set();
  const onShow = {
    history() {
      if (!shown.has("history")) historyPages.first();
    },
    controllers() {
      loadControllers();
      controllersTimer = setInterval(loadControllers, 5000);
    },
    audit() {
      auditPages.first();
    },
  };

  function showView(name) {
    clearInterval(controllersTimer);
    for (const b of document.querySelectorAll("#views button")) b.setAttribute("aria-selected", String(b.dataset.view === name));
    for (const s of document.querySelectorAll("section[data-view]")) s.hidden = s.dataset.view !== name;
    onShow[name]?.();
    shown.add(name);
  }

  async function logout() {
    stopLive();
    try {
      await fetch("/logout", { method: "POST", headers: { "X-CSRF-Token": session.csrf }, redirect: "manual" });
    } catch {
      // away or not, the login page is where this ends
    }
    location.assign("/login");
  }

  async function mainPage() {
    historyPages = pager("history", readHistory);
    auditPages = pager("audit", readAudit);
    for (const b of document.querySelectorAll("#views button")) b.addEventListener("click", () => showView(b.dataset.view));
    byId("logout").addEventListener("click", logout);
    byId("history-form").addEventListener("submit", (event) => {
      event.preventDefault();
      historyPages.first();
    });
    byId("history-form").addEventListener("input", updateExports);
    updateExports();
    let info;
    for (let delay = 1000; ; delay = Math.min(delay * 2, 4000)) {
      try {
        info = await getJson("/api/session");
        break;
      } catch {
        setConnection("reconnecting");
        await new Promise((resolve) => setTimeout(resolve, delay));
      }
    }
    Object.assign(session, info);
    byId("who").textContent = t("who", session.user, t("role." + session.role));
    document.querySelector('#views button[data-view="audit"]').hidden = session.role !== "admin";
    try {
      await loadDoors();
    } catch (e) {
      byId("door-answer").hidden = false;
      byId("door-note").textContent = failureText(e);
    }
    connectLive();
  }

  translatePage();
  if (document.body.dataset.page === "login") loginPage();
  else mainPage();
})();
