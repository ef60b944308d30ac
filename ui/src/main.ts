import './styles/index.css';
import { bootBare } from './boot';
import { BackendClient } from './client/backend';

const backend = new BackendClient();
backend.mark('interface_started');
void bootBare(backend);
