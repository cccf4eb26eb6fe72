// One event stream for every tab of this browser. A browser opens at most six connections to one
// host, so a stream per tab would leave a seventh tab without any; the tabs connect to this shared
// worker instead, which holds the one stream and hands each event on. It closes the stream when
// the last tab has gone.
const ports = new Set();
let source = null;
// The latest run and sync events, for a tab that connects while the stream stands.
const latest = {};

function relay(message) {
  for (const port of ports) port.postMessage(message);
}

function open() {
  source = new EventSource("/events");
  for (const type of ["run", "record", "sync"]) {
    source.addEventListener(type, (e) => {
      if (type !== "record") latest[type] = e.data;
      relay({ type, data: e.data });
    });
  }
  source.addEventListener("error", () => {
    // the server may be restarting: what was said of the run no longer holds
    delete latest.run;
    relay({ type: "down" });
    if (source && source.readyState === EventSource.CLOSED) {
      source = null;
      setTimeout(() => {
        if (ports.size > 0 && !source) open();
      }, 5000);
    }
  });
}

function join(port) {
  ports.add(port);
  for (const type of ["run", "sync"]) if (latest[type]) port.postMessage({ type, data: latest[type] });
  if (!source) open();
}

onconnect = (e) => {
  const port = e.ports[0];
  port.onmessage = (m) => {
    if (m.data === "hi") join(port);
    if (m.data === "bye") {
      ports.delete(port);
      if (ports.size === 0 && source) {
        source.close();
        source = null;
        delete latest.run;
      }
    }
  };
  port.start();
  join(port);
};
