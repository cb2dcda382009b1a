// The scan page: eSCL jobs from the browser (POST ScanJobs, GET
// NextDocument, DELETE to cancel), progress from /api/scanners, and the
// area in 1/300 in, chosen by dragging on the preview.
"use strict";

const ESCL = "http://schemas.hp.com/imaging/escl/2011/05/03";
const PWG = "http://www.pwg.org/schemas/2010/12/sm";
const MM_PER_UNIT = 25.4 / 300;
const $ = (id) => document.getElementById(id);

let scanners = [];
let current = null;       // the chosen scanner
let area = null;          // {x, y, w, h} in 1/300 in
let job = null;           // {uri, controller}
let downloadUrl = null;
let scanCount = 0;       // names downloads apart within a second

function escapeXml(text) {
  return String(text).replace(/[<>&'"]/g, (c) => "&#" + c.charCodeAt(0) + ";");
}

function settingsXml(s) {
  let extra = "";
  if (s.allPages) {
    extra = "<pm:AllPages xmlns:pm=\"urn:pmscan:escl\">true</pm:AllPages>";
  }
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
    extra + "</scan:ScanSettings>";
}

function say(text) { $("message").textContent = text; }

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
  const x = Math.max(0, Math.min(Math.round(a.x), current.maxWidth - 16));
  const y = Math.max(0, Math.min(Math.round(a.y), current.maxHeight - 16));
  const w = Math.max(16, Math.min(Math.round(a.w), current.maxWidth - x));
  const h = Math.max(16, Math.min(Math.round(a.h), current.maxHeight - y));
  return {x, y, w, h};
}

function areaFromInputs() {
  const unit = (id) => Number($(id).value) / MM_PER_UNIT;
  area = clampArea({x: unit("area-left"), y: unit("area-top"),
                    w: unit("area-width"), h: unit("area-height")});
  showArea();
}

function chooseScanner() {
  current = scanners.find((s) => s.id === $("scanner").value) || scanners[0];
  const resolution = $("resolution");
  resolution.replaceChildren(...current.resolutions.map((r) => new Option(r + " dpi", r)));
  resolution.value = current.resolutions.includes(300) ? 300 : current.resolutions[0];
  const source = $("source");
  const sources = [new Option("Flatbed", "Platen")];
  if (current.feeder) sources.unshift(new Option("Feeder", "Feeder"));
  source.replaceChildren(...sources);
  $("bed").style.aspectRatio = current.maxWidth + " / " + current.maxHeight;
  $("preview-image").removeAttribute("src");
  $("bed-hint").hidden = false;
  area = wholeArea();
  showArea();
  updateChoices();
  showState(current);
}

function updateChoices() {
  const feeder = $("source").value === "Feeder";
  $("all-pages-label").hidden = !feeder;
  if (!feeder) $("all-pages").checked = false;
  if ($("all-pages").checked) $("format").value = "application/pdf";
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

async function pollProgress() {
  if (!job) return;
  try {
    await loadScanners();
    const s = scanners.find((x) => x.id === current.id);
    if (s) showState(s);
    if (s && s.job && s.job.uri === job.uri && s.job.height > 0 && job.showProgress) {
      const pageShare = Math.min(1, s.job.lines / s.job.height);
      $("progress").value = Math.round(100 * pageShare);
      say(`Page ${s.job.page || 1}: ${Math.round(100 * pageShare)} %`);
    }
  } catch (e) {
    // the next poll tries again
  }
  if (job) job.timer = setTimeout(pollProgress, 250);
}

// Runs one job to its document; returns a Blob, or null when cancelled.
async function runJob(settings, showProgress) {
  const base = current.base;
  const post = await fetch(base + "/ScanJobs", {
    method: "POST",
    headers: {"Content-Type": "text/xml"},
    body: settingsXml(settings),
  });
  if (post.status !== 201) {
    throw new Error((await post.text()).trim() || "the scanner refused the job");
  }
  const uri = new URL(post.headers.get("Location"), location.href).pathname;
  const controller = new AbortController();
  job = {uri, controller, showProgress, cancelled: false};
  $("cancel").disabled = false;
  pollProgress();
  try {
    const response = await fetch(uri + "/NextDocument", {signal: controller.signal});
    if (!response.ok) {
      throw new Error((await response.text()).trim() || "no document");
    }
    const reader = response.body.getReader();
    const parts = [];
    let received = 0;
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      parts.push(value);
      received += value.length;
    }
    return new Blob(parts, {type: response.headers.get("Content-Type")});
  } catch (e) {
    if (job && job.cancelled) return null;
    throw e;
  } finally {
    clearTimeout(job && job.timer);
    job = null;
    $("cancel").disabled = true;
    loadScanners().then(() => showState(scanners.find((x) => x.id === current.id)));
  }
}

function busy(on) {
  for (const id of ["preview", "scan", "scanner", "source"]) $(id).disabled = on;
}

async function preview() {
  busy(true);
  say("Preview…");
  try {
    const lowest = Math.min(...current.resolutions);
    const blob = await runJob({
      intent: "Preview", area: wholeArea(), source: "Platen",
      mode: "RGB24", format: "image/jpeg", dpi: lowest, allPages: false,
    }, false);
    if (blob) {
      const img = $("preview-image");
      if (img.src) URL.revokeObjectURL(img.src);
      img.src = URL.createObjectURL(blob);
      $("bed-hint").hidden = true;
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

async function scan() {
  busy(true);
  $("download").hidden = true;
  $("progress").value = 0;
  say("Scanning…");
  const format = $("format").value;
  try {
    const blob = await runJob({
      intent: "Document", area, source: $("source").value, mode: $("mode").value,
      format, dpi: Number($("resolution").value), allPages: $("all-pages").checked,
    }, true);
    if (!blob) {
      say("Scan cancelled.");
      $("progress").value = 0;
      return;
    }
    $("progress").value = 100;
    if (downloadUrl) URL.revokeObjectURL(downloadUrl);
    downloadUrl = URL.createObjectURL(blob);
    const ext = {"application/pdf": "pdf", "image/jpeg": "jpg", "image/png": "png"}[format];
    scanCount += 1;
    const stamp = new Date().toISOString().replace(/[:.]/g, "-").slice(0, 19);
    const name = `scan-${stamp}-${scanCount}.${ext}`;
    const link = $("download");
    link.href = downloadUrl;
    link.download = name;
    link.textContent = `Download ${name} (${Math.round(blob.size / 1024)} KiB)`;
    link.hidden = false;
    say("Done.");
  } catch (e) {
    say("Scan failed: " + e.message);
  } finally {
    busy(false);
  }
}

async function cancel() {
  if (!job) return;
  job.cancelled = true;
  const uri = job.uri;
  say("Cancelling…");
  await fetch(uri, {method: "DELETE"});
  job && job.controller.abort();
}

// Dragging on the bed chooses the area.
function setupCrop() {
  const bed = $("bed");
  let start = null;
  const point = (event) => {
    const box = bed.getBoundingClientRect();
    return {
      x: Math.max(0, Math.min(1, (event.clientX - box.left) / box.width)) * current.maxWidth,
      y: Math.max(0, Math.min(1, (event.clientY - box.top) / box.height)) * current.maxHeight,
    };
  };
  bed.addEventListener("pointerdown", (event) => {
    if (!current) return;
    start = point(event);
    bed.setPointerCapture(event.pointerId);
  });
  bed.addEventListener("pointermove", (event) => {
    if (!start) return;
    const p = point(event);
    area = clampArea({x: Math.min(start.x, p.x), y: Math.min(start.y, p.y),
                      w: Math.abs(p.x - start.x), h: Math.abs(p.y - start.y)});
    showArea();
  });
  const end = () => { start = null; };
  bed.addEventListener("pointerup", end);
  bed.addEventListener("pointercancel", end);
}

async function start() {
  setupCrop();
  $("scanner").addEventListener("change", chooseScanner);
  $("source").addEventListener("change", updateChoices);
  $("all-pages").addEventListener("change", updateChoices);
  $("format").addEventListener("change", () => {
    if ($("format").value !== "application/pdf") $("all-pages").checked = false;
  });
  for (const id of ["area-left", "area-top", "area-width", "area-height"]) {
    $(id).addEventListener("change", areaFromInputs);
  }
  $("whole").addEventListener("click", () => { area = wholeArea(); showArea(); });
  $("preview").addEventListener("click", preview);
  $("scan").addEventListener("click", scan);
  $("cancel").addEventListener("click", cancel);
  try {
    await loadScanners();
    if (!scanners.length) {
      say("No scanner is configured.");
      return;
    }
    chooseScanner();
    document.body.dataset.ready = "1";
  } catch (e) {
    say("Cannot reach the server: " + e.message);
  }
}

start();
