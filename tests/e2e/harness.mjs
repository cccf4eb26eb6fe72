// What the browser tests share: the built program, a server on a free port, and Debian's chromium.
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const bin = process.env.THREADLE_BIN || path.join(here, "../../build/threadle");
export const shots = path.join(here, "screenshots");

// Starts `threadle serve -no-sync` on port (0: one the system picks) and resolves with the child and
// the address of its banner.
export function startServer(hub, env, port = 0) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, ["serve", "-port", String(port), "-no-sync", "-hub", hub], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^线记工作站 (http:\/\/127\.0\.0\.1:\d+)\n/);
      if (m) resolve({ child, base: m[1] });
    });
    child.on("exit", (code) => reject(new Error(`serve ended with ${code}: ${err}`)));
  });
}

// Ends the server with SIGINT and resolves with its exit code.
export function stopServer(child) {
  if (!child || child.exitCode !== null) return Promise.resolve(child?.exitCode);
  const ended = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGINT");
  return ended;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
    ],
  });
}
