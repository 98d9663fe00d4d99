// Every call to the server goes through here, so that every failure reaches the screen as
// one readable message: the server's own {"error": ...} text where it sent one.

export class ApiError extends Error {
  constructor(message, status, data) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.data = data;
  }
}

async function request(method, path, body) {
  const init = {method, headers: {}};
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError('Tessarine is not answering. Is it still running?', 0, null);
  }
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) {
    let message = `The server answered ${res.status} ${res.statusText}.`.replace(' .', '.');
    if (data && typeof data.error === 'string' && data.error) message = data.error;
    else if (data && typeof data.message === 'string' && data.message) message = data.message;
    throw new ApiError(message, res.status, data);
  }
  if (data === null || typeof data !== 'object') {
    throw new ApiError('The server sent an answer that could not be read.', res.status, null);
  }
  return data;
}

export const api = {
  get: (path) => request('GET', path),
  post: (path, body = {}) => request('POST', path, body),
};

// Starts a check of the card's real capacity and speed: mode "full" or "speed". Answers
// {job_id}.
export function checkCard(card, mode) {
  return api.post('/api/card/check', {card, mode});
}

export function iconUrl(path) {
  return '/api/icon?path=' + encodeURIComponent(path);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Follows one job until it ends. `onUpdate` sees every record; the promise settles with the
// last one ("done", "error" or "cancelled"). A few lost polls in a row are tolerated before giving up,
// since a busy machine may drop one.
export async function followJob(id, onUpdate, intervalMs = 500) {
  let failures = 0;
  for (;;) {
    let job;
    try {
      job = await api.get('/api/job/' + encodeURIComponent(id));
      failures = 0;
    } catch (err) {
      if (err.status === 404 || ++failures >= 5) throw err;
      await sleep(intervalMs * 2);
      continue;
    }
    onUpdate(job);
    if (job.status !== 'running') return job;
    await sleep(intervalMs);
  }
}
