// The scan page: a flatbed or film preview as an eSCL job from the browser
// (POST ScanJobs, GET NextDocument, DELETE to cancel), the area in 1/300 in
// chosen by dragging (mouse or touch) or with the arrow keys, and the tray:
// pages kept on the server for this browser (/api/tray), scanned into it,
// ordered, turned, dropped and saved.
"use strict";

const ESCL = "http://schemas.hp.com/imaging/escl/2011/05/03";
const PWG = "http://www.pwg.org/schemas/2010/12/sm";
const MM_PER_UNIT = 25.4 / 300;
const MIN_EXTENT = 16; // 1/300 in, the server's smallest edge
const $ = (id) => document.getElementById(id);

// What "Save as" offers: another kind of document is one more entry (and
// one more option in the page's menu).
const SAVE_FORMATS = {
  pdf: {url: "/api/tray/document.pdf", extension: "pdf"},
  // Offered when the server reads the pages' text (tray.ocr).
  searchable: {url: "/api/tray/document.pdf?ocr=1", extension: "pdf", name: "searchable PDF"},
  zip: {url: "/api/tray/pages.zip", extension: "zip"},
};

let scanners = [];
let current = null;  // the chosen scanner
let area = null;     // {x, y, w, h} in 1/300 in
let job = null;      // the preview's eSCL job: {uri, controller, cancelled}
let tray = {pages: [], scan: {running: false}};
let trayTimer = null;
let progressTimer = null;

function escapeXml(text) {
  return String(text).replace(/[<>&'"]/g, (c) => "&#" + c.charCodeAt(0) + ";");
}

function settingsXml(s) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" +
    `<scan:ScanSettings xmlns:scan="${ESCL}" xmlns:pwg="${PWG}">` +
    "<pwg:Version>2.63</pwg:Version>" +
    `<scan:Intent>${escapeXml(s.intent)}</scan:Intent>` +
    "<pwg:ScanRegions><pwg:ScanRegion>" +
    `<pwg:Height>${s.area.h}</pwg:Height>` +
    "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>" +
    `<pwg:Width>${s.area.w}</pwg:Width>` +
    `<pwg:XOffset>${s.area.x}</pwg:XOffset><pwg:YOffset>${s.area.y}</pwg:YOffset>` +
    "</pwg:ScanRegion></pwg:ScanRegions>" +
    `<pwg:InputSource>${escapeXml(s.source)}</pwg:InputSource>` +
    `<scan:ColorMode>${escapeXml(s.mode)}</scan:ColorMode>` +
    `<pwg:DocumentFormat>${escapeXml(s.format)}</pwg:DocumentFormat>` +
    `<scan:XResolution>${s.dpi}</scan:XResolution><scan:YResolution>${s.dpi}</scan:YResolution>` +
    "</scan:ScanSettings>";
}

function say(text) { $("message").textContent = text; }

// --- The area ------------------------------------------------------------------

function wholeArea() {
  return {x: 0, y: 0, w: current.maxWidth, h: current.maxHeight};
}

function showArea() {
  const mm = (v) => (v * MM_PER_UNIT).toFixed(1);
  $("area-left").value = mm(area.x);
  $("area-top").value = mm(area.y);
  $("area-width").value = mm(area.w);
  $("area-height").value = mm(area.h);
  const crop = $("crop");
  const whole = area.x === 0 && area.y === 0 && area.w === current.maxWidth &&
                area.h === current.maxHeight;
  crop.hidden = whole;
  crop.style.left = (100 * area.x / current.maxWidth) + "%";
  crop.style.top = (100 * area.y / current.maxHeight) + "%";
  crop.style.width = (100 * area.w / current.maxWidth) + "%";
  crop.style.height = (100 * area.h / current.maxHeight) + "%";
}

function clampArea(a) {
  const x = Math.max(0, Math.min(Math.round(a.x), current.maxWidth - MIN_EXTENT));
  const y = Math.max(0, Math.min(Math.round(a.y), current.maxHeight - MIN_EXTENT));
  const w = Math.max(MIN_EXTENT, Math.min(Math.round(a.w), current.maxWidth - x));
  const h = Math.max(MIN_EXTENT, Math.min(Math.round(a.h), current.maxHeight - y));
  return {x, y, w, h};
}

function areaFromInputs() {
  const unit = (id) => Number($(id).value) / MM_PER_UNIT;
  area = clampArea({x: unit("area-left"), y: unit("area-top"),
                    w: unit("area-width"), h: unit("area-height")});
  showArea();
}

// Dragging on the bed (mouse, pen or finger) chooses the area; a tap alone
// leaves it as it was.
function setupCrop() {
  const bed = $("bed");
  let start = null;
  let moved = false;
  const point = (event) => {
    const box = bed.getBoundingClientRect();
    return {
      x: Math.max(0, Math.min(1, (event.clientX - box.left) / box.width)) * current.maxWidth,
      y: Math.max(0, Math.min(1, (event.clientY - box.top) / box.height)) * current.maxHeight,
      cx: event.clientX, cy: event.clientY,
    };
  };
  // The picture is not to be carried away: a browser's own image drag
  // would take the pointer from the crop.
  bed.addEventListener("dragstart", (event) => event.preventDefault());
  bed.addEventListener("pointerdown", (event) => {
    if (!current || event.button > 0) return;
    start = point(event);
    moved = false;
    bed.setPointerCapture(event.pointerId);
    event.preventDefault();
    bed.focus({preventScroll: true});
  });
  bed.addEventListener("pointermove", (event) => {
    if (!start) return;
    const p = point(event);
    if (!moved && Math.hypot(p.cx - start.cx, p.cy - start.cy) < 4) return;
    moved = true;
    area = clampArea({x: Math.min(start.x, p.x), y: Math.min(start.y, p.y),
                      w: Math.abs(p.x - start.x), h: Math.abs(p.y - start.y)});
    showArea();
  });
  const end = () => { start = null; };
  bed.addEventListener("pointerup", end);
  bed.addEventListener("pointercancel", end);
  // Arrow keys move the left and top edges; with Shift the right and bottom
  // ones. A step is 1 mm, with Alt 0.1 mm.
  bed.addEventListener("keydown", (event) => {
    if (!current) return;
    const step = Math.round((event.altKey ? 0.1 : 1) / MM_PER_UNIT) || 1;
    const d = {ArrowLeft: [-step, 0], ArrowRight: [step, 0],
               ArrowUp: [0, -step], ArrowDown: [0, step]}[event.key];
    if (!d) return;
    event.preventDefault();
    let left = area.x, top = area.y, right = area.x + area.w, bottom = area.y + area.h;
    if (event.shiftKey) {
      right = Math.max(left + MIN_EXTENT, Math.min(current.maxWidth, right + d[0]));
      bottom = Math.max(top + MIN_EXTENT, Math.min(current.maxHeight, bottom + d[1]));
    } else {
      left = Math.max(0, Math.min(right - MIN_EXTENT, left + d[0]));
      top = Math.max(0, Math.min(bottom - MIN_EXTENT, top + d[1]));
    }
    area = clampArea({x: left, y: top, w: right - left, h: bottom - top});
    showArea();
  });
}

// --- Scanners -------------------------------------------------------------------

function chooseScanner() {
  current = scanners.find((s) => s.id === $("scanner").value) || scanners[0];
  const resolution = $("resolution");
  resolution.replaceChildren(...current.resolutions.map((r) => new Option(r + " dpi", r)));
  resolution.value = current.resolutions.includes(300) ? 300 : current.resolutions[0];
  // The film unit scans through the platen's path; its user sees film.
  const sources = [new Option(current.film ? "Film" : "Flatbed", "Platen")];
  if (current.feeder) sources.unshift(new Option("Feeder", "Feeder"));
  $("source").replaceChildren(...sources);
  $("bed").style.setProperty("--aspect", String(current.maxWidth / current.maxHeight));
  $("preview-image").removeAttribute("src");
  $("bed-hint").hidden = false;
  // A feeder unit feeds its next sheet for any scan, a preview included.
  $("feeder-note").hidden = !current.feeder;
  area = wholeArea();
  showArea();
  showState(current);
}

function showState(s) {
  const state = $("scanner-state");
  state.classList.remove("busy", "down");
  if (!s.ready) {
    state.textContent = "not available: " + s.error;
    state.classList.add("down");
  } else if (s.job && (s.job.state === "Processing" || s.job.state === "Pending")) {
    state.textContent = s.job.streaming ? "scanning" : "busy";
    state.classList.add("busy");
  } else {
    state.textContent = "ready";
  }
}

async function loadScanners() {
  const response = await fetch("/api/scanners", {cache: "no-store"});
  const data = await response.json();
  scanners = data.scanners;
  // The list of scanners is fixed while the server runs: fill the choice
  // once, so that a refresh never undoes the user's choice.
  const select = $("scanner");
  if (!select.options.length) {
    select.replaceChildren(...scanners.map((s) => new Option(s.name, s.id)));
  }
  return scanners;
}

// The running job's page and lines while `running()`; `uri()` names the
// job once it is known.
function watchProgress(running, uri) {
  clearTimeout(progressTimer);
  const poll = async () => {
    if (!running()) return;
    try {
      await loadScanners();
      const s = scanners.find((x) => x.id === current.id);
      if (s) showState(s);
      if (s && s.job && uri() && s.job.uri === uri() && s.job.height > 0) {
        const share = Math.min(1, s.job.lines / s.job.height);
        $("progress").value = Math.round(100 * share);
        say(`Page ${s.job.page || 1}: ${Math.round(100 * share)} %`);
      }
    } catch (e) {
      // the next poll tries again
    }
    progressTimer = setTimeout(poll, 250);
  };
  poll();
}

function busy(on) {
  for (const id of ["preview", "scan", "scanner", "source"]) $(id).disabled = on;
  $("cancel").disabled = !on;
  for (const button of document.querySelectorAll(".page-tools button")) button.disabled = on;
}

// --- The preview ---------------------------------------------------------------

// One eSCL job to its document; a Blob, or null when cancelled.
async function runJob(settings) {
  const post = await fetch(current.base + "/ScanJobs", {
    method: "POST",
    headers: {"Content-Type": "text/xml"},
    body: settingsXml(settings),
  });
  if (post.status !== 201) {
    throw new Error((await post.text()).trim() || "the scanner refused the job");
  }
  const uri = new URL(post.headers.get("Location"), location.href).pathname;
  job = {uri, controller: new AbortController(), cancelled: false};
  try {
    const response = await fetch(uri + "/NextDocument", {signal: job.controller.signal});
    if (!response.ok) {
      throw new Error((await response.text()).trim() || "no document");
    }
    return await response.blob();
  } catch (e) {
    if (job && job.cancelled) return null;
    throw e;
  } finally {
    job = null;
    loadScanners().then(() => showState(scanners.find((x) => x.id === current.id)));
  }
}

function showPreview(url) {
  const img = $("preview-image");
  if (img.src.startsWith("blob:")) URL.revokeObjectURL(img.src);
  img.src = url;
  $("bed-hint").hidden = true;
}

async function preview() {
  if (current.feeder) {
    // No sheet goes to a preview unseen: this one is scanned into the tray
    // as a page and shown.
    const before = new Set(tray.pages.map((p) => p.id));
    say("Preview: the next sheet from the feeder goes into the tray…");
    const done = await trayScan({whole: true, single: true});
    const page = tray.pages.find((p) => !before.has(p.id));
    if (done && page) {
      showPreview(page.image);
      say(`Preview ready (page ${tray.pages.indexOf(page) + 1} of the tray): drag on it to choose the area.`);
    }
    return;
  }
  busy(true);
  say("Preview…");
  try {
    const blob = await runJob({
      intent: "Preview", area: wholeArea(), source: "Platen",
      mode: "RGB24", format: "image/jpeg", dpi: Math.min(...current.resolutions),
    });
    if (blob) {
      showPreview(URL.createObjectURL(blob));
      say("Preview ready: drag on it to choose the area.");
    } else {
      say("Preview cancelled.");
    }
  } catch (e) {
    say("Preview failed: " + e.message);
  } finally {
    busy(false);
  }
}

// --- The tray -------------------------------------------------------------------

async function api(method, path, body) {
  const options = {method, cache: "no-store", headers: {}};
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  if (!response.ok) {
    throw new Error((await response.text()).trim() || response.statusText);
  }
  return response.json();
}

function pageButton(text, label, action) {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = text;
  button.setAttribute("aria-label", label);
  button.title = label;
  button.disabled = tray.scan.running;
  button.addEventListener("click", action);
  return button;
}

function showTray(state) {
  tray = state;
  const list = $("tray");
  const pages = state.pages;
  const items = pages.map((page, index) => {
    const n = index + 1;
    const li = document.createElement("li");
    li.dataset.id = page.id;
    const thumb = document.createElement("div");
    thumb.className = "thumb";
    const img = document.createElement("img");
    img.src = page.image;
    img.alt = `Page ${n}` + (page.rotation ? `, turned ${page.rotation}°` : "");
    img.draggable = false;
    img.style.transform = `rotate(${page.rotation}deg)`;
    thumb.append(img);
    const title = document.createElement("span");
    title.className = "page-title";
    title.textContent = `Page ${n}`;
    const tools = document.createElement("div");
    tools.className = "page-tools";
    const earlier = pageButton("←", `Move page ${n} earlier`, () => move(index, -1));
    const later = pageButton("→", `Move page ${n} later`, () => move(index, 1));
    earlier.disabled ||= index === 0;
    later.disabled ||= index === pages.length - 1;
    tools.append(
      earlier,
      pageButton("↻", `Turn page ${n} a quarter clockwise`, () => turn(page.id)),
      later,
      pageButton("Rescan", `Rescan page ${n}`, () => rescan(page.id)),
      pageButton("✕", `Delete page ${n}`, () => drop(page.id)));
    tools.lastElementChild.previousElementSibling.style.gridColumn = "span 2";
    li.append(thumb, title, tools);
    return li;
  });
  list.replaceChildren(...items);
  $("tray-count").textContent = pages.length === 1 ? "(1 page)" :
    pages.length ? `(${pages.length} pages)` : "(no pages)";
  $("tray-empty").hidden = pages.length > 0;
  $("save-box").hidden = pages.length === 0;
  delete $("clear").dataset.armed;
  $("clear").textContent = "Empty the tray";
  updateSave();
  updateSend();
}

// --- Send: the tray's PDF to a destination the server's administrator named,
// searchable when "Save as" says so. A ZIP choice sends the plain PDF (the
// destinations take documents; the button says which goes).

let sendTimer = null;

async function loadDestinations() {
  const {destinations} = await api("GET", "/api/tray/destinations");
  const select = $("send-to");
  select.replaceChildren(...destinations.map((name) => {
    const option = document.createElement("option");
    option.value = option.textContent = name;
    return option;
  }));
  $("send-box").hidden = destinations.length === 0;
}

function updateSend() {
  const send = tray.send || {state: ""};
  const sending = send.state === "sending";
  $("send").hidden = tray.pages.length === 0 || sending || tray.scan.running;
  $("send-cancel").hidden = !sending;
  $("send").textContent = sendsSearchable() ? "Send as searchable PDF" : "Send as PDF";
  const words = {
    sending: `Sending to ${send.destination}…`,
    sent: `Sent to ${send.destination}: ${send.message}.`,
    failed: `Not sent to ${send.destination}: ${send.message}.`,
    cancelled: `Sending to ${send.destination} stopped.`,
  };
  $("send-state").textContent = words[send.state] || "";
  clearTimeout(sendTimer);
  if (sending) {
    sendTimer = setTimeout(() => trayAction("GET", "/api/tray"), 500);
  }
}

function sendsSearchable() {
  return tray.ocr === true && $("save-format").value === "searchable";
}

function send() {
  return trayAction("POST", "/api/tray/send",
                    {destination: $("send-to").value, ocr: sendsSearchable()});
}

function updateSave() {
  const link = $("save");
  const searchable = $("save-searchable");
  searchable.hidden = searchable.disabled = !tray.ocr;
  if (!tray.ocr && $("save-format").value === "searchable") {
    $("save-format").value = "pdf";
  }
  const format = SAVE_FORMATS[$("save-format").value];
  const empty = tray.pages.length === 0;
  link.hidden = empty || tray.scan.running;
  link.href = format.url;
  const stamp = new Date().toISOString().replace(/[:.]/g, "-").slice(0, 19);
  link.download = `scan-${stamp}.${format.extension}`;
  const count = tray.pages.length === 1 ? "1 page" : `${tray.pages.length} pages`;
  link.textContent = `Save ${count} as ${format.name || format.extension.toUpperCase()}`;
}

async function trayAction(method, path, body) {
  try {
    showTray(await api(method, path, body));
  } catch (e) {
    say(e.message);
  }
}

function move(index, by) {
  const ids = tray.pages.map((p) => p.id);
  const [id] = ids.splice(index, 1);
  ids.splice(index + by, 0, id);
  trayAction("POST", "/api/tray/order", {order: ids});
}

// With a mouse a thumbnail can also be dragged onto the place it should
// take; fingers keep the buttons, so that a swipe still scrolls the page.
function setupTrayDrag() {
  const list = $("tray");
  let drag = null;
  const target = (event) => {
    const under = document.elementFromPoint(event.clientX, event.clientY);
    return under && under.closest("#tray li");
  };
  const mark = (li) => {
    for (const item of list.children) item.classList.toggle("drop-target", item === li);
  };
  list.addEventListener("dragstart", (event) => event.preventDefault());
  list.addEventListener("pointerdown", (event) => {
    const li = event.target.closest("li");
    if (event.pointerType !== "mouse" || event.button !== 0 || !li ||
        event.target.closest("button") || tray.scan.running) return;
    drag = {id: Number(li.dataset.id), x: event.clientX, y: event.clientY, moved: false, li};
    list.setPointerCapture(event.pointerId);
    event.preventDefault();
  });
  list.addEventListener("pointermove", (event) => {
    if (!drag) return;
    if (!drag.moved && Math.hypot(event.clientX - drag.x, event.clientY - drag.y) < 6) return;
    drag.moved = true;
    drag.li.classList.add("dragged");
    mark(target(event));
  });
  const end = (event, drop) => {
    if (!drag) return;
    const {id, moved, li} = drag;
    drag = null;
    li.classList.remove("dragged");
    mark(null);
    const onto = drop && moved && target(event);
    if (!onto || Number(onto.dataset.id) === id) return;
    const ids = tray.pages.map((p) => p.id).filter((x) => x !== id);
    ids.splice(tray.pages.findIndex((p) => p.id === Number(onto.dataset.id)), 0, id);
    trayAction("POST", "/api/tray/order", {order: ids});
  };
  list.addEventListener("pointerup", (event) => end(event, true));
  list.addEventListener("pointercancel", (event) => end(event, false));
}

function turn(id) { trayAction("POST", `/api/tray/pages/${id}`, {rotate: 90}); }
function drop(id) { trayAction("DELETE", `/api/tray/pages/${id}`); }

// Scans into the tray and follows it until it ends; true when it went well.
async function trayScan({whole = false, single = false, replace = 0} = {}) {
  busy(true);
  $("progress").value = 0;
  try {
    showTray(await api("POST", "/api/tray/scan", {
      scanner: current.id, source: $("source").value, mode: $("mode").value,
      resolution: Number($("resolution").value), area: whole ? wholeArea() : area,
      single, replace,
    }));
  } catch (e) {
    say("Scan failed: " + e.message);
    busy(false);
    return false;
  }
  return followTray();
}

// Polls the tray while its scan runs: pages show as they arrive.
function followTray() {
  clearTimeout(trayTimer);
  busy(true);
  watchProgress(() => tray.scan.running, () => tray.scan.job);
  return new Promise((resolve) => {
    const poll = async () => {
      try {
        showTray(await api("GET", "/api/tray"));
      } catch (e) {
        // the next poll tries again
      }
      if (tray.scan.running) {
        trayTimer = setTimeout(poll, 300);
        return;
      }
      busy(false);
      showTray(tray);
      const added = tray.scan.added;
      if (tray.scan.error) {
        say("Scan failed: " + tray.scan.error);
      } else if (tray.scan.cancelled) {
        $("progress").value = 0;
        say(added ? `Scan cancelled; ${added} page${added > 1 ? "s" : ""} added to the tray.` :
          "Scan cancelled.");
      } else {
        $("progress").value = 100;
        say(added === 1 ? "1 page added to the tray." : `${added} pages added to the tray.`);
      }
      loadScanners().then(() => showState(scanners.find((x) => x.id === current.id)));
      resolve(!tray.scan.error);
    };
    poll();
  });
}

function scan() {
  say("Scanning…");
  return trayScan();
}

function rescan(id) {
  say("Rescanning…");
  return trayScan({replace: id});
}

async function cancel() {
  if (job) {
    job.cancelled = true;
    say("Cancelling…");
    await fetch(job.uri, {method: "DELETE"});
    job && job.controller.abort();
    return;
  }
  if (tray.scan.running) {
    say("Cancelling…");
    await trayAction("DELETE", "/api/tray/scan");
  }
}

async function start() {
  setupCrop();
  setupTrayDrag();
  $("scanner").addEventListener("change", chooseScanner);
  for (const id of ["area-left", "area-top", "area-width", "area-height"]) {
    $(id).addEventListener("change", areaFromInputs);
  }
  $("whole").addEventListener("click", () => { area = wholeArea(); showArea(); });
  $("preview").addEventListener("click", preview);
  $("scan").addEventListener("click", scan);
  $("cancel").addEventListener("click", cancel);
  $("save-format").addEventListener("change", () => {
    updateSave();
    updateSend();
  });
  // Emptying loses every page: the first click asks, the second empties.
  $("clear").addEventListener("click", () => {
    const button = $("clear");
    if (!button.dataset.armed) {
      button.dataset.armed = "1";
      button.textContent = "Empty the tray: click again to drop every page";
      return;
    }
    trayAction("DELETE", "/api/tray");
  });
  $("send").addEventListener("click", send);
  $("send-cancel").addEventListener("click", () => trayAction("DELETE", "/api/tray/send"));
  try {
    await loadScanners();
    if (!scanners.length) {
      say("No scanner is configured.");
      return;
    }
    chooseScanner();
    // The tray lives on the server: a reload finds its pages, and a scan
    // that still runs.
    await loadDestinations();
    showTray(await api("GET", "/api/tray"));
    if (tray.scan.running) followTray();
    document.body.dataset.ready = "1";
  } catch (e) {
    say("Cannot reach the server: " + e.message);
  }
}

start();
