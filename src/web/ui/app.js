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
