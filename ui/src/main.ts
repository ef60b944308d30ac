import "./styles/index.css";
import { startInterface } from "./frame/app";
import { BackendClient } from "./client/backend";

const backend = new BackendClient();
backend.mark("interface_started");
// Asked before the interface is built; the tabs take this answer when they start.
backend.startupDocument().catch(() => undefined);
void startInterface(backend);
