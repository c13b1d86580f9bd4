// The REST methods under /vidarc/ as the page uses them. Every answer is an XML document inside <result>;
// errors carry <errorText>, which is what the user is shown.

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

function query(params) {
  const search = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== '') search.set(name, String(value));
  }
  const text = search.toString();
  return text ? '?' + text : '';
}

export function methodUrl(method, params = {}) {
  return '/vidarc/' + method + query(params);
}

function parseXml(text) {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0) return null;
  return doc;
}

// The text of the server's error answer, or a plain description of the status.
function errorText(status, text) {
  const doc = parseXml(text);
  const message = doc?.getElementsByTagName('errorText')[0]?.textContent;
  if (message) return message;
  return `The server answered with status ${status}.`;
}

// Calls a method and returns the document element of its answer (the element inside <result>), or null
// for an answer without a document. apiKey, when given, travels in the x-api-key header only.
export async function call(method, params = {}, { httpMethod = 'GET', apiKey = '', signal } = {}) {
  const headers = {};
  if (apiKey) headers['x-api-key'] = apiKey;
  let response;
  try {
    response = await fetch(methodUrl(method, params), { method: httpMethod, headers, signal, cache: 'no-store' });
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    throw new ApiError('The server cannot be reached.', 0);
  }
  const text = await response.text();
  if (!response.ok) throw new ApiError(errorText(response.status, text), response.status);
  if (!text.trim()) return null;
  const doc = parseXml(text);
  if (!doc) throw new ApiError('The server sent an answer that is not XML.', response.status);
  return doc.documentElement.firstElementChild;
}

// A clip record as plain values: its attributes and the texts of its child elements.
export function record(element) {
  const result = {};
  for (const attribute of element.attributes) result[attribute.name] = attribute.value;
  for (const child of element.children) {
    if (child.children.length === 0) result[child.tagName] = child.textContent;
  }
  return result;
}

// The clip record inside a Clip answer; null when the answer says it found none.
export function firstRecord(element) {
  const clip = element ? Array.from(element.children).find((child) => child.tagName === 'clip') : null;
  return clip ? record(clip) : null;
}

export function childRecords(element, tagName = 'clip') {
  if (!element) return [];
  return Array.from(element.children).filter((child) => child.tagName === tagName).map(record);
}

export const searchClips = (params, signal) => call('GetClips', params, { signal });
export const clipByRecallId = (recallid, project) => call('Clip', { recallid, project });
export const clipByGuid = (guid) => call('Clip', { guid });
export const subClips = (cid) => call('GetSubClips', { cid });
export const projectList = () => call('GetProjectList');
export const deleteClip = (guid, apiKey) => call('Clip', { guid }, { httpMethod: 'DELETE', apiKey });
export const removeRecallId = (id, cid, guid, apiKey) => call('RemoveRecallId', { id, cid, guid }, { apiKey });

export const thumbnailUrl = (guid) => methodUrl('Thumbnail', { guid });
export const proxyUrl = (guid) => methodUrl('ClipProxy', { guid });

