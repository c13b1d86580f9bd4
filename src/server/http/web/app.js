// The catalogue page: search, paged results, the detail panel and the actions a key allows. Everything that
// comes from the catalogue is put into the page as text (textContent), never as markup: names and recall IDs
// are typed by users.
import * as api from './api.js';

const PAGE_SIZE = 40;
const KEY_STORAGE = 'lmvidarc.apikey';

const $ = (id) => document.getElementById(id);
const ui = {
  searchForm: $('search'), quickfind: $('quickfind'), recallForm: $('recall'), recallid: $('recallid'),
  criteria: $('criteriaform'), project: $('project'), datmin: $('datmin'), datmax: $('datmax'),
  durmin: $('durmin'), durmax: $('durmax'), status: $('status'), error: $('error'), results: $('results'),
  more: $('more'), detail: $('detail'), detailTitle: $('detailtitle'), detailClose: $('detailclose'),
  player: $('player'), noproxy: $('noproxy'), copyRecall: $('copyrecall'), removeRecall: $('removerecall'),
  deleteClip: $('deleteclip'), detailMessage: $('detailmessage'), detailError: $('detailerror'),
  metadata: $('metadata'), subclips: $('subclips').tBodies[0], keyButton: $('keybutton'),
  keyDialog: $('keydialog'), keyForm: $('keyform'), apikey: $('apikey'),
};

// The search being shown: its parameters, the next start index, and a generation that makes the answers of
// an older search arrive into nothing.
const search = {
  params: {}, next: 0, done: false, loading: false, generation: 0, count: 0, total: NaN, controller: null,
  settling: false,  // the last page's thumbnails are still arriving
  notice: '',  // the outcome of the last action, kept in front of the count until the next search
};
let current = null;    // the clip record shown in the detail panel
let opener = null;     // the element focus returns to when the panel closes

// ---- messages

function showError(element, error) {
  element.textContent = error instanceof Error ? error.message : String(error);
  element.hidden = false;
}

function clearError(element) {
  element.textContent = '';
  element.hidden = true;
}

// ---- the API key: this tab only

const apiKey = () => sessionStorage.getItem(KEY_STORAGE) || '';

function showKeyState() {
  const hasKey = apiKey() !== '';
  ui.keyButton.textContent = hasKey ? 'API key (in use)' : 'API key';
  ui.keyButton.classList.toggle('active', hasKey);
  ui.deleteClip.hidden = !hasKey;
  ui.removeRecall.hidden = !hasKey || !current || !current.recid;
}

// ---- results

function formatSeconds(value) {
  const seconds = Number(value);
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  const whole = Math.round(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

function textElement(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  element.textContent = text;
  return element;
}

function clipCard(clip) {
  const item = document.createElement('li');
  const button = document.createElement('button');
  button.type = 'button';
  button.dataset.guid = clip.guid || '';
  button.dataset.cguid = clip.cguid || '';
  const image = document.createElement('img');
  image.className = 'thumb';
  image.alt = '';
  image.decoding = 'async';
  image.src = api.thumbnailUrl(clip.cguid || clip.guid);
  // A thumbnail that is missing or cannot be decoded leaves an empty frame, not a broken-image sign.
  image.addEventListener('error', () => image.classList.add('broken'), { once: true });
  const frame = document.createElement('span');
  frame.className = 'thumbframe';
  frame.append(image);
  const text = document.createElement('span');
  text.className = 'cardtext';
  text.append(textElement('span', 'name', clip.name || '(no name)'));
  const details = [clip.recid ? `Recall ${clip.recid}` : 'No recall ID', formatSeconds(clip.dursecs)];
  if (clip.project) details.push(clip.project);
  text.append(textElement('span', 'sub', details.filter(Boolean).join(' · ')));
  button.append(frame, text);
  button.addEventListener('click', () => openClip(clip, button));
  item.append(button);
  return item;
}

function searchParams() {
  const params = { maxresults: PAGE_SIZE };
  const quick = ui.quickfind.value.trim();
  if (quick) params.quickfind = quick;
  if (ui.project.value) params.project = ui.project.value;
  // The server takes dates as dd-mm-yyyy; an end date counts to the end of that day.
  const date = (value) => (value ? `${value.slice(8, 10)}-${value.slice(5, 7)}-${value.slice(0, 4)} 00:00:00` : '');
  if (ui.datmin.value) params.datmin = date(ui.datmin.value);
  if (ui.datmax.value) params.datmax = date(ui.datmax.value);
  if (ui.durmin.value !== '') params.durmin = Math.max(0, Math.floor(Number(ui.durmin.value)));
  if (ui.durmax.value !== '') params.durmax = Math.max(0, Math.floor(Number(ui.durmax.value)));
  return params;
}

function describeCount() {
  return (search.notice ? search.notice + ' ' : '') + countText();
}

function countText() {
  if (search.count === 0 && search.done) return 'No clips match.';
  const shown = `${search.count} clip${search.count === 1 ? '' : 's'} shown`;
  if (search.done) return shown + '.';
  return Number.isFinite(search.total) && search.total > 0
    ? `${search.count} of ${search.total} clips shown; scroll for more.` : shown + '; scroll for more.';
}

function startSearch() {
  search.controller?.abort();
  search.generation += 1;
  search.params = searchParams();
  search.next = 0;
  search.done = false;
  search.loading = false;
  search.settling = false;
  search.count = 0;
  search.total = NaN;
  search.notice = '';
  ui.results.replaceChildren();
  clearError(ui.error);
  loadPage();
}

// Resolves once every image has loaded or failed, or after a while at the latest.
function settled(images) {
  const pending = images.filter((image) => !image.complete).map((image) => new Promise((resolve) => {
    image.addEventListener('load', resolve, { once: true });
    image.addEventListener('error', resolve, { once: true });
  }));
  return Promise.race([Promise.all(pending), new Promise((resolve) => setTimeout(resolve, 2000))]);
}

async function loadPage() {
  if (search.loading || search.done || search.settling) return;
  search.loading = true;
  const generation = search.generation;
  let images = [];
  search.controller = new AbortController();
  ui.status.textContent = search.count === 0 ? 'Searching…' : describeCount() + ' Loading more clips…';
  try {
    const root = await api.searchClips({ ...search.params, startindex: search.next }, search.controller.signal);
    if (generation !== search.generation) return;
    const clips = api.childRecords(root);
    search.total = Number(root?.getAttribute('totalcount') ?? NaN);
    const fragment = document.createDocumentFragment();
    for (const clip of clips) fragment.append(clipCard(clip));
    images = Array.from(fragment.querySelectorAll('img.thumb'));
    ui.results.append(fragment);
    search.count += clips.length;
    search.next += clips.length;
    search.done = clips.length < PAGE_SIZE;
    ui.status.textContent = describeCount();
  } catch (error) {
    if (error.name === 'AbortError' || generation !== search.generation) return;
    ui.status.textContent = '';
    showError(ui.error, `Search failed: ${error.message}`);
    search.done = true;
  } finally {
    if (generation === search.generation) {
      search.loading = false;
      // The next page waits for this page's thumbnails: the pictures in view come before clips further down,
      // which would otherwise take the browser's few connections and the server's time from them.
      search.settling = true;
      settled(images).then(() => {
        if (generation !== search.generation) return;
        search.settling = false;
        // A page that does not fill the window leaves the marker in view: the observer would not call again.
        requestAnimationFrame(loadIfNearEnd);
      });
    }
  }
}

function loadIfNearEnd() {
  if (search.loading || search.done || search.settling) return;
  if (ui.more.getBoundingClientRect().top < window.innerHeight + 600) loadPage();
}

// ---- the detail panel

function addMetadata(label, value) {
  if (value === undefined || value === null || value === '') return;
  ui.metadata.append(textElement('dt', '', label), textElement('dd', '', value));
}

function showMetadata(clip) {
  ui.metadata.replaceChildren();
  addMetadata('Recall ID', clip.recid || 'none');
  addMetadata('Project', clip.project);
  addMetadata('Duration', formatSeconds(clip.dursecs));
  addMetadata('Added', clip.sadded || clip.added);
  if (clip.noexp === '0') addMetadata('Expires', clip.expires);
  if (Number(clip.width) > 0) addMetadata('Picture', `${clip.width} × ${clip.height}`);
  if (Number(clip.framediv) > 0) {
    addMetadata('Frame rate', `${(Number(clip.framerate) / Number(clip.framediv)).toFixed(2)} fps`);
  }
  addMetadata('Audio channels', clip.audioch);
  addMetadata('Original file', clip.orgfname);
  if (Number(clip.size) > 0) addMetadata('Size', `${(Number(clip.size) / 1048576).toFixed(1)} MiB`);
  addMetadata('Codec', clip.codec);
  addMetadata('Subclip GUID', clip.guid);
  addMetadata('Clip GUID', clip.cguid);
}

async function showSubclips(clip) {
  ui.subclips.replaceChildren();
  try {
    const root = await api.subClips(clip.cid);
    if (current !== clip) return;
    // The clip's own range first, then the named ranges cut from it.
    const rows = [clip, ...api.childRecords(root).filter((sub) => sub.guid !== clip.guid)];
    for (const sub of rows) {
      const row = ui.subclips.insertRow();
      for (const value of [sub.name, sub.recid, sub.inp, sub.outp, formatSeconds(sub.dursecs)]) {
        row.insertCell().textContent = value ?? '';
      }
    }
  } catch (error) {
    if (current === clip) showError(ui.detailError, `Subclips could not be loaded: ${error.message}`);
  }
}

function showProxy(clip) {
  ui.noproxy.textContent = 'No proxy: this clip has no web proxy to play.';
  const found = clip.hasproxy === '1';
  ui.player.hidden = !found;
  ui.noproxy.hidden = found;
  if (found) ui.player.src = api.proxyUrl(clip.cguid || clip.guid);
}

function openClip(clip, from) {
  current = clip;
  opener = from || document.activeElement;
  ui.detailTitle.textContent = clip.name || '(no name)';
  ui.detailMessage.textContent = '';
  clearError(ui.detailError);
  ui.copyRecall.disabled = !clip.recid;
  ui.copyRecall.textContent = clip.recid ? `Copy recall ID ${clip.recid}` : 'No recall ID to copy';
  showMetadata(clip);
  showKeyState();
  ui.player.removeAttribute('src');
  ui.player.load();
  if (!ui.detail.open) ui.detail.showModal();
  ui.detailClose.focus();
  showProxy(clip);
  showSubclips(clip);
  history.replaceState(null, '', `#clip=${encodeURIComponent(clip.guid || '')}`);
}

function closedClip() {
  ui.player.pause();
  ui.player.removeAttribute('src');
  ui.player.load();
  current = null;
  history.replaceState(null, '', location.pathname + location.search);
  if (opener && opener.isConnected) opener.focus();
  opener = null;
}

async function copyRecallId() {
  if (!current?.recid) return;
  const text = current.recid;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Pages not served over HTTPS or from this machine have no clipboard API: the old way still works.
    const field = document.createElement('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    ui.detail.append(field);
    field.select();
    const copied = document.execCommand('copy');
    field.remove();
    if (!copied) {
      showError(ui.detailError, 'The browser did not allow copying; select the recall ID above instead.');
      return;
    }
  }
  ui.detailMessage.textContent = `Recall ID ${text} copied.`;
}

async function deleteCurrentClip() {
  const clip = current;
  if (!clip) return;
  if (!window.confirm(`Delete the clip "${clip.name}" and all its subclips? This cannot be undone here.`)) return;
  clearError(ui.detailError);
  try {
    await api.deleteClip(clip.cguid || clip.guid, apiKey());
  } catch (error) {
    showError(ui.detailError, `Not deleted: ${error.message}`);
    return;
  }
  for (const button of ui.results.querySelectorAll('button[data-cguid]')) {
    if (button.dataset.cguid === clip.cguid) {
      button.parentElement.remove();
      // The clips after it moved up by one in the server's list: the next page starts one earlier.
      search.count -= 1;
      search.next -= 1;
    }
  }
  opener = ui.results;
  ui.detail.close();
  search.notice = `Clip "${clip.name}" deleted.`;
  ui.status.textContent = describeCount();
}

async function removeCurrentRecallId() {
  const clip = current;
  if (!clip?.recid) return;
  if (!window.confirm(`Remove the recall ID ${clip.recid} from "${clip.name}"?`)) return;
  clearError(ui.detailError);
  try {
    const root = await api.removeRecallId(clip.id, clip.cid, clip.guid, apiKey());
    const answer = root ? api.record(root) : {};
    if (answer.result === '0' || answer.success === '0') throw new Error(answer.msg || answer.message || 'refused');
  } catch (error) {
    showError(ui.detailError, `Recall ID not removed: ${error.message}`);
    return;
  }
  const old = clip.recid;
  clip.recid = '';
  if (current === clip) openClip(clip, opener);
  ui.detailMessage.textContent = `Recall ID ${old} removed.`;
}

// ---- the recall-ID jump

async function jumpToRecallId(recallId) {
  clearError(ui.error);
  const wanted = recallId.trim();
  if (!wanted) return;
  ui.status.textContent = `Looking up recall ID ${wanted}…`;
  try {
    const clip = api.firstRecord(await api.clipByRecallId(wanted, ui.project.value));
    if (!clip) {
      ui.status.textContent = '';
      showError(ui.error, `No clip has the recall ID ${wanted}.`);
      return;
    }
    ui.status.textContent = describeCount();
    openClip(clip, ui.recallid);
  } catch (error) {
    ui.status.textContent = '';
    showError(ui.error, `Recall ID lookup failed: ${error.message}`);
  }
}

async function openFromAddress() {
  const hash = new URLSearchParams(location.hash.slice(1));
  try {
    if (hash.get('recall')) {
      await jumpToRecallId(hash.get('recall'));
    } else if (hash.get('clip')) {
      const clip = api.firstRecord(await api.clipByGuid(hash.get('clip')));
      if (clip) openClip(clip, ui.results);
    }
  } catch (error) {
    showError(ui.error, error.message);
  }
}

// ---- projects

async function loadProjects() {
  try {
    const root = await api.projectList();
    const names = new Set();
    for (const element of root ? root.children : []) {
      const name = element.getAttribute('name');
      if (name && name.trim()) names.add(name.trim());
    }
    for (const name of [...names].sort((a, b) => a.localeCompare(b))) {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = name;
      ui.project.append(option);
    }
  } catch (error) {
    showError(ui.error, `Projects could not be loaded: ${error.message}`);
  }
}

// ---- wiring

ui.searchForm.addEventListener('submit', (event) => {
  event.preventDefault();
  startSearch();
});
ui.criteria.addEventListener('submit', (event) => {
  event.preventDefault();
  startSearch();
});
ui.criteria.addEventListener('reset', () => setTimeout(startSearch));
ui.recallForm.addEventListener('submit', (event) => {
  event.preventDefault();
  jumpToRecallId(ui.recallid.value);
});
for (const radio of document.querySelectorAll('input[name="view"]')) {
  radio.addEventListener('change', () => {
    ui.results.classList.toggle('grid', radio.value === 'grid' && radio.checked);
    ui.results.classList.toggle('list', radio.value === 'list' && radio.checked);
  });
}
ui.detailClose.addEventListener('click', () => ui.detail.close());
ui.detail.addEventListener('close', closedClip);
ui.copyRecall.addEventListener('click', copyRecallId);
ui.deleteClip.addEventListener('click', deleteCurrentClip);
ui.removeRecall.addEventListener('click', removeCurrentRecallId);
ui.player.addEventListener('error', () => {
  if (!ui.player.getAttribute('src')) return;
  ui.player.hidden = true;
  ui.noproxy.hidden = false;
  ui.noproxy.textContent = 'The proxy of this clip cannot be played.';
});

ui.keyButton.addEventListener('click', () => {
  ui.apikey.value = apiKey();
  ui.keyDialog.showModal();
  ui.apikey.focus();
});
ui.keyForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const action = event.submitter?.value || 'save';
  if (action === 'save') {
    const key = ui.apikey.value.trim();
    if (key) sessionStorage.setItem(KEY_STORAGE, key);
    else sessionStorage.removeItem(KEY_STORAGE);
  } else if (action === 'forget') {
    sessionStorage.removeItem(KEY_STORAGE);
  }
  ui.apikey.value = '';
  ui.keyDialog.close();
  showKeyState();
  ui.keyButton.focus();
});

new IntersectionObserver((entries) => {
  if (entries.some((entry) => entry.isIntersecting)) loadPage();
}, { rootMargin: '600px' }).observe(ui.more);

showKeyState();
loadProjects();
startSearch();
openFromAddress();
