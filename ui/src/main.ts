import './styles/index.css';

document.getElementById('empty')?.classList.remove('hidden');
