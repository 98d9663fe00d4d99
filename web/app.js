// Settings editor: reads GET /api/config and saves changes with POST /api/config.
const form = document.getElementById('settings');

async function load() {
  const res = await fetch('/api/config');
  const data = await res.json();
  form.replaceChildren();
  for (const [key, value] of Object.entries(data.config)) {
    const label = document.createElement('label');
    label.textContent = key + ' ';
    const input = document.createElement('input');
    input.name = key;
    if (typeof value === 'boolean') {
      input.type = 'checkbox';
      input.checked = value;
    } else {
      input.value = value ?? '';
    }
    label.append(input);
    form.append(label, document.createElement('br'));
  }
  const save = document.createElement('button');
  save.textContent = 'Save';
  form.append(save);
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const body = {};
  for (const input of form.querySelectorAll('input')) {
    body[input.name] = input.type === 'checkbox' ? input.checked : input.value;
  }
  await fetch('/api/config', {method: 'POST', body: JSON.stringify(body)});
  await load();
});

load();
