import "./styles/index.css";
import { startInterface } from "./frame/app";
import { BackendClient } from "./client/backend";

const backend = new BackendClient();
backend.mark("interface_started");
void startInterface(backend);
