// The copy button: fetches the full brief and puts it on the clipboard.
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

// Delivery of the open project's area to the other devices, kept current while the page is visible.
const delivery = document.getElementById("delivery");

function deliveryLine(d) {
  const done = d.completion >= 100 && d.needBytes === 0;
  if (done) return ["已送达 " + d.name, true];
  if (!d.connected) return [d.name + " 未连接", false];
  const percent = Math.max(0, Math.min(99, Math.floor(d.completion)));
  return ["正在送往 " + d.name + " · " + percent + "%", false];
}

if (delivery instanceof HTMLElement && delivery.dataset.url) {
  // Right after a save the engine is asked to look at the folder first, so the new record counts.
  let scan = new URLSearchParams(location.search).get("saved") === "1";
  let busy = false;
  const refresh = async () => {
    if (busy || document.hidden) return;
    busy = true;
    try {
      const answer = await fetch(delivery.dataset.url + (scan ? "&scan=1" : ""), { credentials: "same-origin" });
      if (!answer.ok) return;
      scan = false;
      const state = await answer.json();
      const items = (state.devices || []).map((d) => {
        const [text, done] = deliveryLine(d);
        const li = document.createElement("li");
        li.textContent = text;
        if (done) li.className = "done";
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
  refresh();
  setInterval(refresh, 2000);
  document.addEventListener("visibilitychange", refresh);
}

// Records that arrive in the hub; one of the open project shows a notice with a way to reload.
const arrival = document.getElementById("arrival");

if (arrival instanceof HTMLElement && typeof EventSource === "function") {
  const events = new EventSource("/events");
  events.addEventListener("record", (e) => {
    let record;
    try {
      record = JSON.parse(e.data);
    } catch {
      return;
    }
    if (record.area !== arrival.dataset.area || record.project !== arrival.dataset.project) return;
    const text = arrival.querySelector("span");
    if (text) text.textContent = "有新的记录到达：" + (record.title || record.path);
    arrival.hidden = false;
  });
  // leaving the page ends the stream at once instead of at the server's next keep-alive
  window.addEventListener("pagehide", () => events.close());
}
