// The page's small script. Everything here only helps: each form, link and view works without it.

const params = new URLSearchParams(location.search);
const justSaved = params.get("saved") === "1";

// ---- The copy button: fetches the full brief and puts it on the clipboard.
const button = document.getElementById("copy");

if (button instanceof HTMLButtonElement) {
  button.addEventListener("click", async () => {
    const state = document.getElementById("copy-state");
    const url = button.dataset.url;
    if (!state || !url) return;
    button.disabled = true;
    try {
      const answer = await fetch(url, { credentials: "same-origin" });
      if (!answer.ok) throw new Error(String(answer.status));
      await navigator.clipboard.writeText(await answer.text());
      state.textContent = "已复制完整接手简报";
    } catch {
      state.textContent = "请打开完整简报后复制";
    } finally {
      button.disabled = false;
    }
  });
}

// ---- Forms: drafts, one save per form, the attachment's size, and leaving with unsaved text.
//
// Every form with data-draft keeps what is typed in sessionStorage under its key (area/project/kind)
// until its save succeeds, so Back, Reload, a refused save or a restart of the program lose nothing.
// A draft is { fields, edit }: edit numbers the changes made in this tab, so that a page the browser
// brings back (a cached form, a refused post sent again by Reload) can tell whether the draft is
// newer than what it shows.
const forms = [...document.querySelectorAll("form[data-draft]")];
const draftKey = (form) => "threadle:draft:" + form.dataset.draft;
const pendingKey = "threadle:pending";
// A save, a discard or a reload that keeps the draft leaves without asking.
let leaving = false;

function store(key, value) {
  try {
    if (value === null) sessionStorage.removeItem(key);
    else sessionStorage.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or refused: the form still works, it just keeps no draft
  }
}

function load(key) {
  try {
    return JSON.parse(sessionStorage.getItem(key) || "null");
  } catch {
    return null;
  }
}

function loadDraft(form) {
  const d = load(draftKey(form));
  if (!d || typeof d !== "object") return null;
  // a draft kept by an earlier version of this page is its fields alone
  return "edit" in d ? d : { fields: d, edit: 0 };
}

// The tab's change counter; it never goes back, not even when a draft is dropped.
function nextEdit() {
  const edit = (Number(load("threadle:edit")) || 0) + 1;
  store("threadle:edit", edit);
  return edit;
}

function fields(form) {
  return [...form.elements].filter((el) => el.name && el.type !== "hidden" && el.type !== "file" && el.type !== "submit");
}

// What the user typed or chose, field by field; null when there is nothing.
function snapshot(form) {
  const out = {};
  let typed = false;
  for (const el of fields(form)) {
    if (el.type === "checkbox") {
      (out[el.name] ||= []);
      if (el.checked) {
        out[el.name].push(el.value);
        typed = true;
      }
    } else {
      out[el.name] = el.value;
      if (el.tagName !== "SELECT" && el.value.trim() !== "") typed = true;
    }
  }
  return typed ? out : null;
}

function restore(form, values) {
  for (const el of fields(form)) {
    if (!(el.name in values)) continue;
    if (el.type === "checkbox") el.checked = values[el.name].includes(el.value);
    else if (el.tagName !== "SELECT" || [...el.options].some((o) => o.value === values[el.name])) el.value = values[el.name];
  }
}

// The bytes of what a post sends besides the form's own fields: the file's name and size.
function fileOf(form) {
  const file = form.querySelector('input[type="file"]')?.files?.[0];
  return file ? file.name + ":" + file.size : "";
}

// What this history entry remembers across Back and Reload, even when the page is fetched anew.
function entry() {
  const s = history.state;
  return s && typeof s === "object" ? s : {};
}

function remember(part, key, value) {
  const s = { ...entry() };
  s[part] = { ...(s[part] || {}), [key]: value };
  try {
    history.replaceState(s, "");
  } catch {
    // too large or refused: only the guard against a second save is lost
  }
}

// A fresh form ID of the server's shape, for a form that was sent once and changed since.
function freshID() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// A save landed: its draft goes.
const pending = load(pendingKey);
if (justSaved) {
  if (pending) store("threadle:draft:" + pending.key, null);
  store(pendingKey, null);
  // Reload and Forward must not announce it again.
  params.delete("saved");
  const query = params.toString();
  history.replaceState(history.state, "", location.pathname + (query ? "?" + query : "") + location.hash);
} else {
  // any other page after a post means the post did not land: its draft stays
  store(pendingKey, null);
}

// The edit each form's fields show, to know when the draft has moved past them.
const shown = new Map();

for (const form of forms) {
  const key = form.dataset.draft;
  let draft = loadDraft(form);
  if (form.hasAttribute("data-posted")) {
    // The answer to a post of this form. The post this page answers is the pending one when it just
    // came, and the one this entry remembers when Reload sent it again.
    if (pending && pending.key === key) remember("answered", key, { edit: pending.edit });
    const answered = entry().answered?.[key];
    if (draft && answered && draft.edit > answered.edit) {
      // corrected since that post: the newer text stays
      restore(form, draft.fields);
    } else {
      const posted = snapshot(form);
      draft = posted && { fields: posted, edit: nextEdit() };
      store(draftKey(form), draft);
    }
  } else if (draft) {
    restore(form, draft.fields);
  }
  shown.set(form, draft ? draft.edit : 0);

  const keep = () => {
    const typed = snapshot(form);
    const edit = nextEdit();
    store(draftKey(form), typed && { fields: typed, edit });
    shown.set(form, edit);
  };
  form.addEventListener("input", keep);
  form.addEventListener("change", keep);

  const file = form.querySelector('input[type="file"][data-max]');
  const fileCheck = form.querySelector("#file-check");
  // The server refuses a file over the limit only after the whole upload; say it before sending.
  const fileTooLarge = () => {
    const f = file?.files?.[0];
    const over = !!f && f.size > Number(file.dataset.max);
    if (file) {
      if (over) file.setAttribute("aria-invalid", "true");
      else if (!file.hasAttribute("autofocus")) file.removeAttribute("aria-invalid");
    }
    if (fileCheck) {
      fileCheck.textContent = over ? "附件最大 32 MiB" : "";
      fileCheck.hidden = !over;
    }
    return over;
  };
  file?.addEventListener("change", fileTooLarge);

  form.addEventListener("submit", (e) => {
    // a second press while the first is on its way
    if (form.dataset.sending) {
      e.preventDefault();
      return;
    }
    if (fileTooLarge()) {
      e.preventDefault();
      file.focus();
      return;
    }
    // One save per rendered form. Sent again unchanged from the same history entry (Back to it after
    // its save, Reload, a stopped upload) it goes with the ID it went with, and the server answers
    // with the first result; changed since, it is a new save and needs an ID of its own.
    const sent = JSON.stringify([snapshot(form), fileOf(form)]);
    const id = form.elements.namedItem("form");
    if (id instanceof HTMLInputElement) {
      const before = entry().sent?.[key];
      if (before && before.sent === sent) id.value = before.id;
      else if (before && before.id === id.value) id.value = freshID();
      remember("sent", key, { id: id.value, sent });
    }
    // what is typed after this post is newer than it
    store(pendingKey, { key, edit: Number(load("threadle:edit")) || 0 });
    sending(form, true);
    leaving = true;
    if (stale) {
      // the program may have restarted since this page came: take its token first
      e.preventDefault();
      refreshToken().finally(() => form.submit());
    }
  });

  for (const a of form.querySelectorAll("a[data-discard]")) {
    a.addEventListener("click", () => {
      store(draftKey(form), null);
      leaving = true;
    });
  }
}

function sending(form, on) {
  if (on) form.dataset.sending = "1";
  else delete form.dataset.sending;
  for (const b of form.querySelectorAll("button")) b.disabled = on;
}

window.addEventListener("beforeunload", (e) => {
  if (leaving) return;
  if (forms.some((form) => snapshot(form) !== null)) {
    e.preventDefault();
    e.returnValue = "";
  }
});

// A page the browser shows again, from its cache or with fields it filled in itself, may show older
// text than the draft; the draft wins, so the next keystroke does not store the old text over it.
window.addEventListener("pageshow", (e) => {
  for (const form of forms) {
    const draft = loadDraft(form);
    if (!draft) continue;
    const behind = e.persisted
      ? draft.edit > shown.get(form)
      : JSON.stringify(snapshot(form)) !== JSON.stringify(draft.fields);
    if (behind) restore(form, draft.fields);
    shown.set(form, draft.edit);
  }
  if (!e.persisted) return;
  // Back to a page the browser kept: its forms may be sent again.
  leaving = false;
  for (const form of forms) sending(form, false);
});

// A save the user stopped (Esc, the stop button) stays on this page. The browser says so with a
// navigateerror; where it cannot, stopping takes a key or a click outside the page, and either
// re-arms the form. Should the upload still be on its way then, a second press goes with the same
// form ID and the server writes once.
function rearm() {
  if (!forms.some((form) => form.dataset.sending)) return;
  leaving = false;
  for (const form of forms) sending(form, false);
}
if (typeof navigation === "object" && navigation) {
  navigation.addEventListener("navigateerror", rearm);
} else {
  window.addEventListener("keydown", (e) => e.key === "Escape" && rearm());
  window.addEventListener("focus", rearm);
}

// ---- The run of the program. Each page carries the run it came from; the event stream says which
// run serves now. After a restart the forms take the new token before anyone presses save.
let stale = false;

async function refreshToken() {
  try {
    const answer = await fetch("/token", { credentials: "same-origin", cache: "no-store" });
    if (!answer.ok) return;
    const { run, token } = await answer.json();
    for (const input of document.querySelectorAll('input[name="token"]')) input.value = token;
    document.body.dataset.run = run;
    stale = false;
  } catch {
    // the server is away; the next run event tries again
  }
}

// ---- The header's sync state, as the program sees it now.
function showSync(state) {
  const dot = document.querySelector(".device .dot");
  const text = document.querySelector(".device .sync-state");
  const ok = document.querySelector(".device .sync-ok");
  if (!dot || !text || !state || !state.class) return;
  dot.className = "dot " + state.class;
  text.textContent = state.text || "";
  text.hidden = !state.text;
  if (ok) ok.hidden = state.class !== "on";
}

// ---- Records that arrive in the hub; one of the open project shows a notice with a way to reload.
const arrival = document.getElementById("arrival");
const arrived = [];

function recordArrived(record) {
  if (!(arrival instanceof HTMLElement)) return;
  if (record.area !== arrival.dataset.area || record.project !== arrival.dataset.project) return;
  // a later arrival adds to the notice
  arrived.push(record.title || record.path);
  const text = arrival.querySelector("span");
  if (text) text.textContent = "有新的记录到达：" + arrived.join("、");
  const reload = arrival.querySelector("a");
  // the same view again: a form being filled in comes back with its draft
  if (reload) reload.href = location.pathname + location.search;
  arrival.hidden = false;
}

arrival?.querySelector("a")?.addEventListener("click", () => {
  leaving = true;
});

function handle(type, data) {
  if (type === "down") {
    stale = true;
    return;
  }
  let value;
  try {
    value = data ? JSON.parse(data) : null;
  } catch {
    return;
  }
  if (type === "run" && value) {
    if (value.run !== document.body.dataset.run) refreshToken();
    else stale = false;
    showSync(value.sync);
  } else if (type === "sync") {
    showSync(value);
  } else if (type === "record" && value) {
    recordArrived(value);
  }
}

// One stream for the whole browser: a shared worker holds it for every tab. Where there is none,
// this tab holds its own, but only while it is shown.
function connect() {
  const url = document.body.dataset.live;
  if (typeof SharedWorker === "function" && url) {
    let worker = null;
    try {
      worker = new SharedWorker(url, { name: "threadle-live" });
    } catch {
      worker = null;
    }
    if (worker) {
      worker.port.onmessage = (m) => handle(m.data.type, m.data.data);
      worker.port.start();
      window.addEventListener("pagehide", () => worker.port.postMessage("bye"));
      window.addEventListener("pageshow", (e) => e.persisted && worker.port.postMessage("hi"));
      return;
    }
  }
  if (typeof EventSource !== "function") return;
  let source = null;
  const open = () => {
    if (source || document.hidden) return;
    source = new EventSource("/events");
    for (const type of ["run", "record", "sync"]) source.addEventListener(type, (e) => handle(type, e.data));
    source.addEventListener("error", () => handle("down"));
  };
  const close = () => {
    source?.close();
    source = null;
  };
  document.addEventListener("visibilitychange", () => (document.hidden ? close() : open()));
  // leaving the page ends the stream at once instead of at the server's next keep-alive
  window.addEventListener("pagehide", close);
  window.addEventListener("pageshow", open);
  open();
}

connect();

// ---- Delivery of the open project's area to the other devices, kept current while the page is visible.
const delivery = document.getElementById("delivery");

function deliveryLine(d) {
  const done = d.completion >= 100 && d.needBytes === 0;
  if (done) return ["已送达 " + d.name, "done"];
  if (!d.connected) return [d.name + " 未连接", ""];
  const percent = Math.max(0, Math.min(99, Math.floor(d.completion)));
  return ["正在送往 " + d.name + " · " + percent + "%", ""];
}

if (delivery instanceof HTMLElement && delivery.dataset.url) {
  // Right after a save the engine is asked to look at the folder first, so the new record counts.
  let scan = justSaved;
  let busy = false;
  let timer = null;
  const refresh = async () => {
    if (busy || document.hidden) return;
    busy = true;
    try {
      const answer = await fetch(delivery.dataset.url + (scan ? "&scan=1" : ""), { credentials: "same-origin" });
      if (!answer.ok) return;
      scan = false;
      const state = await answer.json();
      const lines = (state.devices || []).map(deliveryLine);
      // the engine's own word when it cannot say
      if (state.error) lines.push([state.error, "failed"]);
      const items = lines.map(([text, kind]) => {
        const li = document.createElement("li");
        li.textContent = text;
        if (kind) li.className = kind;
        return li;
      });
      delivery.replaceChildren(...items);
      delivery.hidden = items.length === 0;
    } catch {
      // the next round tries again
    } finally {
      busy = false;
    }
  };
  // no polling while the page is hidden
  const start = () => {
    if (timer === null && !document.hidden) {
      refresh();
      timer = setInterval(refresh, 2000);
    }
  };
  const stop = () => {
    clearInterval(timer);
    timer = null;
  };
  document.addEventListener("visibilitychange", () => (document.hidden ? stop() : start()));
  start();
}

// ---- The project list: narrowed as one types, and the open project in view.
const filter = document.querySelector('.filter input[name="filter"]');
if (filter instanceof HTMLInputElement) {
  const noMatch = document.querySelector(".no-match");
  filter.addEventListener("input", () => {
    const words = filter.value.toLowerCase().split(/\s+/).filter(Boolean);
    let shown = 0;
    for (const group of document.querySelectorAll(".project-nav .group")) {
      let inGroup = 0;
      for (const li of group.querySelectorAll("li")) {
        const hay = li.textContent.toLowerCase();
        const match = words.every((w) => hay.includes(w));
        li.hidden = !match;
        if (match) inGroup++;
      }
      group.hidden = inGroup === 0;
      // a folded area opens while it holds a match, and folds again once the filter is cleared
      if (!("wasOpen" in group.dataset)) group.dataset.wasOpen = group.open ? "1" : "";
      group.open = words.length > 0 ? inGroup > 0 : group.dataset.wasOpen === "1";
      shown += inGroup;
    }
    if (noMatch) noMatch.hidden = shown > 0;
  });
}

// Only the list scrolls to the open project, never the page: down the sidebar, or along the chips
// on a phone.
const active = document.querySelector(".project-nav .project.active");
if (active) {
  const nav = active.closest(".project-nav");
  const a = active.getBoundingClientRect();
  const n = nav.getBoundingClientRect();
  if (nav.scrollHeight > nav.clientHeight && (a.top < n.top || a.bottom > n.bottom))
    nav.scrollTop += a.top - n.top - (n.height - a.height) / 3;
  if (nav.scrollWidth > nav.clientWidth && (a.left < n.left || a.right > n.right))
    nav.scrollLeft += a.left - n.left - (n.width - a.width) / 2;
}
