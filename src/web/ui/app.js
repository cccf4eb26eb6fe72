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
const forms = [...document.querySelectorAll("form[data-draft]")];
const draftKey = (form) => "threadle:draft:" + form.dataset.draft;
const savedKey = (form) => "threadle:saved:" + form.dataset.draft;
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

function restore(form, draft) {
  for (const el of fields(form)) {
    if (!(el.name in draft)) continue;
    if (el.type === "checkbox") el.checked = draft[el.name].includes(el.value);
    else if (el.tagName !== "SELECT" || [...el.options].some((o) => o.value === draft[el.name])) el.value = draft[el.name];
  }
}

// The bytes of what a post sends besides the form's own fields: the file's name and size.
function fileOf(form) {
  const file = form.querySelector('input[type="file"]')?.files?.[0];
  return file ? file.name + ":" + file.size : "";
}

// A save landed: its draft goes, and what it sent is kept to recognise the same save again.
if (justSaved) {
  const pending = load(pendingKey);
  if (pending) {
    store("threadle:draft:" + pending.key, null);
    store("threadle:saved:" + pending.key, { id: pending.id, sent: pending.sent });
    store(pendingKey, null);
  }
  // Reload and Forward must not announce it again.
  params.delete("saved");
  const query = params.toString();
  history.replaceState(history.state, "", location.pathname + (query ? "?" + query : "") + location.hash);
} else {
  // any other page after a post means the post did not land: its draft stays
  store(pendingKey, null);
}

for (const form of forms) {
  if (form.hasAttribute("data-posted")) {
    // a refused save came back with its fields: they are the draft now
    store(draftKey(form), snapshot(form));
  } else {
    const draft = load(draftKey(form));
    if (draft) restore(form, draft);
  }
  const keep = () => store(draftKey(form), snapshot(form));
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
    // The same content as a save that already landed (Back, then save again) goes with that save's
    // form ID, so the server answers with the first result instead of storing it twice.
    const sent = JSON.stringify([snapshot(form), fileOf(form)]);
    const before = load(savedKey(form));
    const id = form.elements.namedItem("form");
    if (before && before.sent === sent && id instanceof HTMLInputElement) id.value = before.id;
    store(pendingKey, { key: form.dataset.draft, id: id instanceof HTMLInputElement ? id.value : "", sent });
    form.dataset.sending = "1";
    for (const b of form.querySelectorAll("button")) b.disabled = true;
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

window.addEventListener("beforeunload", (e) => {
  if (leaving) return;
  if (forms.some((form) => snapshot(form) !== null)) {
    e.preventDefault();
    e.returnValue = "";
  }
});

// Back to a page the browser kept: its forms may be sent again.
window.addEventListener("pageshow", (e) => {
  if (!e.persisted) return;
  leaving = false;
  for (const form of forms) {
    delete form.dataset.sending;
    for (const b of form.querySelectorAll("button")) b.disabled = false;
  }
});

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
